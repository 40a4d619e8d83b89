// The serial Modbus link library: frame buffer, checksums, errors, transactions,
// frame codecs, file records and bit packing.
#pragma once

#include "BitPacking.h"
#include "Checksums.h"
#include "FileRecords.h"
#include "FrameCodec.h"
#include "ModbusBuffer.h"
#include "SerialLinkErrors.h"
#include "SerialLinkHelpers.h"
#include "SerialTypes.h"
#include "Transaction.h"
