// The monitor loop: what the worker thread of a connection in monitor mode runs. It
// only listens, and reports every frame on the line, queries and replies alike.
#pragma once

#include <functional>

class TTransactionThread;

// What a connection in monitor mode has its worker run, until the thread is told to
// stop. The thread (internal/TransactionThread.h) offers the line, the input buffer and
// the way back to the main thread.
using TMonitorLoop = std::function<void(TTransactionThread& Thread)>;

// Worker thread, until the thread is told to stop. Each valid frame goes to the
// connection's OnInspectCapturedFrame (posted, in line order), each reception that does
// not decode to OnInvalidFrameDiscard (a synchronous call), every reception to
// OnFrameReceive.
//
// The line is purged once at the start only: bytes that arrive while a frame is being
// reported belong to the next frame.
//
// An ASCII frame that holds only an address and its LRC carries no function code; the
// codec already refuses frames shorter than address, code and check, and the loop
// reports anything without a function code as an invalid frame.
void MonitorExecute(TTransactionThread& Thread);
