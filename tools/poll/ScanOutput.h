// rovan-poll --scan's output: one line per device that answered, under a header, or one
// JSON object per line for scripts.
#pragma once

#include "gateway/poll/BusScan.h"

#include <string>

// "address  rate    parity  firmware      answer_ms": the columns of ScanTableLine.
std::string ScanTableHeader();
// One found device; rate and parity are "-" over TCP. An exception answer shows its code
// in place of the firmware version ("exception 2").
std::string ScanTableLine(const TScanFound& pFound, bool pSerial);
// {"address":17,"rate":38400,"parity":"even","firmware":170,"exception":null,"answer_ms":12.3}
std::string ScanJsonLine(const TScanFound& pFound, bool pSerial);
