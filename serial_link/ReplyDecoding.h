// A client's reply checked against its query, with no line and no client: plain
// functions over the query's and the reply's bytes. Each takes the query as it was
// built (address, function code, request data, error check) and the reply as the
// frame decoder left it (error check included), together with the class the worker
// gave the reply. Only a reply classed srNormalReply is read; one that does not fit its
// query comes back as srUnmatchedReply, with the values read before the misfit. The
// values taken from the query (addresses, counts, written values) are always there.
//
// A query these functions cannot read (one the client's requests never build) raises
// ESerialLinkError; so does a diagnostics query with an unknown sub-function
// ("Diagnostic action was not recognized").
#pragma once

#include "serial_link/FileRecords.h"
#include "serial_link/ModbusRequests.h"
#include "serial_link/SerialTypes.h"
#include "serial_link/Transaction.h"

#include <cstdint>
#include <span>
#include <vector>

using TBitValues = std::vector<bool>;
using TExceptionStatusValues = std::vector<bool>;
using TRegValues = std::vector<uint16_t>;
using TServerIdentificationData = std::vector<uint8_t>;

using TFrameBytes = std::span<const uint8_t>;

// How the worker classes a decoded reply to a query, and the exception an exception
// reply carries.
struct TReplyClass {
    TServerReply Reply = srNone;
    TServerException Exception = seUnknown;
    uint8_t ExceptionCode = 0;
};

// The classification of a reply that decoded as a frame (address and function code at
// least): srUnexpectedReply for another server address (unless APromiscuous),
// srUnmatchedReply for another function code, srExceptionReply (with its code) for an
// exception reply, else srNormalReply.
TReplyClass ClassifyReply(TTransmissionMode AMode, TFrameBytes AQuery, TFrameBytes AReply,
                          bool APromiscuous);
// The same on the transaction's buffers, whose cursors it moves as the matching tests
// of FrameCodec.h do.
TReplyClass ClassifyReply(TTransmissionMode AMode, TModbusBuffer& AQuery, TModbusBuffer& AReply,
                          bool APromiscuous);

// Function codes 1 and 2; also 15, whose values are the ones the query wrote.
struct TBitsReply {
    TServerReply Reply = srNone;
    uint16_t StartBit = 0;
    uint16_t BitCount = 0;
    TBitValues Values;
};
TBitsReply DecodeReadBitsReply(TFrameBytes AQuery, TFrameBytes AReply, TServerReply AReceived,
                               int32_t AErrorCheckSize);
TBitsReply DecodeWriteMultipleCoilsReply(TFrameBytes AQuery, TFrameBytes AReply,
                                         TServerReply AReceived, int32_t AErrorCheckSize);

// Function codes 3 and 4; also 16, whose values are the ones the query wrote.
struct TRegistersReply {
    TServerReply Reply = srNone;
    uint16_t StartReg = 0;
    uint16_t RegCount = 0;
    TRegValues Values;
};
TRegistersReply DecodeReadRegistersReply(TFrameBytes AQuery, TFrameBytes AReply,
                                         TServerReply AReceived, int32_t AErrorCheckSize);
TRegistersReply DecodeWriteMultipleRegistersReply(TFrameBytes AQuery, TFrameBytes AReply,
                                                  TServerReply AReceived, int32_t AErrorCheckSize);

// Function code 5.
struct TSingleCoilReply {
    TServerReply Reply = srNone;
    uint16_t BitAddr = 0;
    bool BitValue = false;
};
TSingleCoilReply DecodeWriteSingleCoilReply(TFrameBytes AQuery, TFrameBytes AReply,
                                            TServerReply AReceived, int32_t AErrorCheckSize);

// Function code 6.
struct TSingleRegisterReply {
    TServerReply Reply = srNone;
    uint16_t RegAddr = 0;
    uint16_t RegValue = 0;
};
TSingleRegisterReply DecodeWriteSingleRegisterReply(TFrameBytes AQuery, TFrameBytes AReply,
                                                    TServerReply AReceived,
                                                    int32_t AErrorCheckSize);

// Function code 7: eight status bits, least significant first.
struct TExceptionStatusReply {
    TServerReply Reply = srNone;
    TExceptionStatusValues Values;
};
TExceptionStatusReply DecodeExceptionStatusReply(TFrameBytes AQuery, TFrameBytes AReply,
                                                 TServerReply AReceived, int32_t AErrorCheckSize);

// Function code 8. The actions that echo their data check it; the counters and the
// diagnostic register come back in Result.
struct TDiagnosticsReply {
    TServerReply Reply = srNone;
    TDiagnosticAction Action = daReturnQueryData;
    uint16_t Result = 0;
};
TDiagnosticsReply DecodeDiagnosticsReply(TFrameBytes AQuery, TFrameBytes AReply,
                                         TServerReply AReceived, int32_t AErrorCheckSize);

// Function code 17: the byte count and the bytes that follow it.
struct TServerIDReply {
    TServerReply Reply = srNone;
    int32_t Count = 0;
    TServerIdentificationData Data;
};
TServerIDReply DecodeReportServerIDReply(TFrameBytes AQuery, TFrameBytes AReply,
                                         TServerReply AReceived, int32_t AErrorCheckSize);

// Function codes 20 and 21: the ranges the query named, with the values read (20) or
// written (21). A write is answered by an echo of the whole query, error check included.
struct TFileRecordReply {
    TServerReply Reply = srNone;
    TModbusFileRecordList Records;
};
TFileRecordReply DecodeReadFileRecordReply(TFrameBytes AQuery, TFrameBytes AReply,
                                           TServerReply AReceived, int32_t AErrorCheckSize);
TFileRecordReply DecodeWriteFileRecordReply(TFrameBytes AQuery, TFrameBytes AReply,
                                            TServerReply AReceived);

// Function code 22.
struct TMaskWriteReply {
    TServerReply Reply = srNone;
    uint16_t RegAddr = 0;
    uint16_t AndMask = 0;
    uint16_t OrMask = 0;
};
TMaskWriteReply DecodeMaskWriteRegisterReply(TFrameBytes AQuery, TFrameBytes AReply,
                                             TServerReply AReceived, int32_t AErrorCheckSize);

// Function code 23.
struct TReadWriteRegistersReply {
    TServerReply Reply = srNone;
    uint16_t StartRead = 0;
    uint16_t CountRead = 0;
    TRegValues Read;
    uint16_t StartWrite = 0;
    uint16_t CountWrite = 0;
    TRegValues Written;
};
TReadWriteRegistersReply DecodeReadWriteRegistersReply(TFrameBytes AQuery, TFrameBytes AReply,
                                                       TServerReply AReceived,
                                                       int32_t AErrorCheckSize);
