-- Checks every reply against the file it must carry: a reply counts as good only with
-- status 200 and a body equal, byte for byte, to the file named by the first argument
-- after "--". Prints the counts and wrk's own error counts as one line of JSON.
local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    local file = assert(io.open(args[1], "rb"))
    expected = file:read("*a")
    file:close()
    good = 0
    wrong = 0
end

function response(status, headers, body)
    if status == 200 and body == expected then
        good = good + 1
    else
        wrong = wrong + 1
    end
end

function done(summary, latency, requests)
    local totalGood, totalWrong = 0, 0
    for _, thread in ipairs(threads) do
        totalGood = totalGood + thread:get("good")
        totalWrong = totalWrong + thread:get("wrong")
    end
    local errors = summary.errors
    io.write(string.format(
        'BENCH_RESULT {"requests": %d, "duration_us": %d, "bytes": %d, ' ..
        '"connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d, ' ..
        '"good": %d, "wrong": %d, "p50_us": %.0f, "p99_us": %.0f, "max_us": %.0f}\n',
        summary.requests, summary.duration, summary.bytes,
        errors.connect, errors.read, errors.write, errors.status, errors.timeout,
        totalGood, totalWrong,
        latency:percentile(50), latency:percentile(99), latency.max))
end
