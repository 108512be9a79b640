-- wrk script: every request carries one of N distinct X-Forwarded-For
-- identities, cycled in order, so that the module's listener table fills the
-- way a busy origin's does. N is the first script argument (default 500);
-- 0 sends no identity at all (the reports). With the second argument
-- "mixed" (the default) every other identity is an IPv6 address
-- (2001:db8::x:y), as half of a real audience is, and the rest IPv4
-- (10.x.y.z); with "ipv4" all are IPv4. Each thread starts at a
-- different point of the cycle. At the end one line "WRKJSON {...}" gives
-- the numbers the benchmark driver reads.
local identities = 500
local requests = {}
local position = 0
local threads = 0

function setup(thread)
   thread:set("index", threads)
   threads = threads + 1
end

function init(args)
   identities = tonumber(args[1] or "500")
   local mixed = (args[2] or "mixed") ~= "ipv4"
   local agent = "velloq-bench-player/1.0"
   if identities == 0 then
      requests[1] = wrk.format(nil, nil, {["Host"] = wrk.headers["Host"], ["User-Agent"] = agent})
      identities = 1
   else
      for i = 1, identities do
         local address
         if mixed and i % 2 == 0 then
            address = string.format("2001:db8::%x:%x", math.floor(i / 65536), i % 65536)
         else
            address = string.format("10.%d.%d.%d", math.floor(i / 65536) % 256,
                                    math.floor(i / 256) % 256, i % 256)
         end
         -- Headers given with -H (a Cookie, say) go with every request.
         local headers = {}
         for name, value in pairs(wrk.headers) do headers[name] = value end
         headers["User-Agent"] = agent
         headers["X-Forwarded-For"] = address
         requests[i] = wrk.format(nil, nil, headers)
      end
   end
   position = (index * 97) % identities
end

function request()
   position = position % identities + 1
   return requests[position]
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      'WRKJSON {"requests":%d,"duration_us":%d,"bytes":%d,"connect":%d,"read":%d,' ..
      '"write":%d,"status":%d,"timeout":%d,"p50_us":%d,"p99_us":%d,"mean_us":%.1f,"max_us":%d}\n',
      summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write,
      e.status, e.timeout, latency:percentile(50), latency:percentile(99), latency.mean,
      latency.max))
end
