// The trace file of a graph run: a head line with the counter's ticks per millisecond,
// then one line per entry (the scheduler started or stopped, a worker's nodes, a node's
// value, a port's lines), each with its time in microseconds since the file was opened.
#include "flow/scheduler.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "flow/run.h"

namespace imgforge::flow {

void trace_line(QFlowScheduler& s, const std::string& text, unsigned value) {
    // The stream is opened before any thread of the run starts and closed after they end.
    if (!s.trace) return;
    const double us = static_cast<double>(perf_now() - s.trace_start) / s.trace_divisor;
    // Microseconds in 32 bits, as the file has them: they wrap after 71 minutes.
    const auto us32 = static_cast<unsigned>(static_cast<std::uint64_t>(us));
    char tail[32];
    std::snprintf(tail, sizeof tail, ",%u,%u\n", us32, value);
    const std::string line = text + tail;
    std::lock_guard<std::mutex> hold(s.trace_lock);
    QEngIOWriteBytes(s.trace, line.data(), static_cast<int>(line.size()));
}

std::string node_label(const QFlowNode* n) {
    return (n->operation.empty() ? std::string("<none>") : n->operation) + "-" + n->name;
}

bool open_trace(QFlowScheduler& s, const char* name) {
    const std::string file = std::string(name) + ".aat";
    s.trace = QEngIO_FileName(file.c_str(), "w");
    if (!s.trace) return false;
    std::int64_t frequency = 1000;
    QEngGetPerfFrequency(&frequency);
    if (frequency <= 0) frequency = 1000;
    char head[32];
    const int n = std::snprintf(head, sizeof head, "%" PRIu64 "\n",
                                static_cast<std::uint64_t>(frequency) / 1000u);
    if (QEngIOWriteBytes(s.trace, head, n) != n) return false;
    s.trace_divisor = static_cast<double>(frequency) * 1e-6;
    s.trace_start = perf_now();
    return true;
}

void close_trace(QFlowScheduler& s) {
    if (!s.trace) return;
    std::lock_guard<std::mutex> hold(s.trace_lock);
    s.trace->close(s.trace);
    s.trace = nullptr;
}

void QFlowTraceNode(QFlowScheduler* run, QFlowNode* node, unsigned value) {
    // The label is built only for a run that traces: the calls come at every node step.
    if (node && run && run->trace) trace_line(*run, node_label(node), value);
}

void QFlowTracePort(QFlowScheduler* run, QFlowNode* node, unsigned port, unsigned lines) {
    if (!node || port >= QFLOW_STATS_PORTS) return;
    if (run && run->trace) trace_line(*run, node_label(node) + ":" + std::to_string(port), lines);
}

}  // namespace imgforge::flow
