// The serial Modbus link library: frame buffer, checksums, errors, transactions,
// frame codecs, file records and bit packing; the serial port, the connection and its
// worker thread.
#pragma once

#include "BitPacking.h"
#include "Checksums.h"
#include "ConnectionPeers.h"
#include "FileRecords.h"
#include "FrameCodec.h"
#include "MainThreadDispatcher.h"
#include "ModbusBuffer.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusRequests.h"
#include "ModbusServer.h"
#include "MonitorMode.h"
#include "ReplyDecoding.h"
#include "SerialLinkErrors.h"
#include "SerialLinkHelpers.h"
#include "SerialPort.h"
#include "SerialTypes.h"
#include "Transaction.h"
#include "TransactionThread.h"
#include "WorkerLine.h"
