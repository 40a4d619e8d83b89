// The trend's polls as rows of the poll log (the wide CSV rovan-poll writes with --log):
// the same header and rows, for the registers the trend follows.
#pragma once

#include "Test_ROVAN/TrendHistory.h"

#include <string>
#include <vector>

// Polls [pFirst, pLast) of pHistory; pColumns are the series' log columns in order
// (LogColumnName); pAddress and pMeter fill the log's address and meter columns.
std::string TrendCsv(const TTrendHistory& pHistory, size_t pFirst, size_t pLast,
                     const std::vector<std::string>& pColumns, int pAddress, int pMeter);
