# The commands of the README (bash scripts/demo.sh and bash scripts/test.sh
# need no make). Each installs what is missing first.
.PHONY: demo test build bench install deb fresh-root-check clean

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

deb:
	bash scripts/deb.sh

fresh-root-check:
	bash scripts/fresh-root-check.sh
