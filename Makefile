# The commands of the README. Each installs what is missing first.
.PHONY: demo test build bench install clean

demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j

clean:
	rm -rf build

bench:
	bash bench/run.sh

install:
	bash scripts/install.sh
