// Graph scheduler and run control: the services node execution asks of a run. A node that
// takes part in no run (its graph has no run record) gets no events and no trace lines.
#include "flow/run.h"

namespace imgforge::flow {

void QFlowWorkerReadyChanged(QFlowWorker* worker, int delta) {
    (void)worker;
    (void)delta;
}

void QFlowQueueStateEvent(QFlowNode* node, int state) {
    (void)node;
    (void)state;
}

void QFlowQueueDataEvent(QFlowNode* node, int direction, unsigned port) {
    (void)node;
    (void)direction;
    (void)port;
}

void QFlowSignalEvents(QFlow& graph) {
    QEngEnterCriticalSection(graph.watch_lock);
    for (QEngEvent e : graph.events) QEngSetEvent(e);
    QEngLeaveCriticalSection(graph.watch_lock);
}

void QFlowTraceNode(QFlowNode* node, unsigned value) {
    (void)node;
    (void)value;
}

void QFlowTracePort(QFlowNode* node, unsigned port, unsigned lines) {
    (void)node;
    (void)port;
    (void)lines;
}

int QFlowStopRun(QFlow& graph) { return graph.scheduler ? 1 : 0; }

}  // namespace imgforge::flow
