-- Prints the totals of a wrk run and its latency percentiles as one line of JSON, which the
-- harness picks out of wrk's output by its first word.
done = function(summary, latency, requests)
    local errors = summary.errors
    io.write(string.format(
        'BENCH_RESULT {"requests": %d, "duration_us": %d, "bytes": %d, ' ..
        '"connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d, ' ..
        '"p50_us": %.0f, "p99_us": %.0f, "max_us": %.0f}\n',
        summary.requests, summary.duration, summary.bytes,
        errors.connect, errors.read, errors.write, errors.status, errors.timeout,
        latency:percentile(50), latency:percentile(99), latency.max))
end
