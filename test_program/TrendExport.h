// The trend's polls as rows of the poll log (the wide CSV rovan-poll writes with --log):
// the same header and row format, for the registers the trend follows.
#pragma once

#include "TrendHistory.h"

#include <string>
#include <vector>

// Polls [pFirst, pLast) of pHistory; pNames are the series' column names in order;
// pAddress and pMeter fill the log's address and meter columns.
std::string TrendCsv(const TTrendHistory& pHistory, size_t pFirst, size_t pLast,
                     const std::vector<std::string>& pNames, int pAddress, int pMeter);

// A value as the log writes it: the shortest text that reads back as the same number.
std::string TrendValueText(double pValue);
