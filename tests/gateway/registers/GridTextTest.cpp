// The grid as a spreadsheet takes it: the header, then the rows, CSV quoted or tab
// separated, and the exact value in the value column.
#include "gateway/registers/GridLayout.h"

#include <gtest/gtest.h>

namespace {

const std::string Header = "Indirizzo,Tipo,OBIS,Valore,Valore Registri,Descrizione\n";

} // namespace

TEST(GridText, QuotesCsvCellsAndFlattensTabSeparatedOnes) {
    const std::vector<TGridRow> rows{
        {"1", "FLOAT32", "1-0:32.7.0", "230.5", "43 66 80 00", "Tensione L1 (V)"},
        {"3", "INT32", "", "-7", "FF FF FF F9", "Potenza, \"attiva\"\ttotale"},
    };
    EXPECT_EQ(GridText(rows, ','),
              Header + "1,FLOAT32,1-0:32.7.0,230.5,43 66 80 00,Tensione L1 (V)\n"
                       "3,INT32,,-7,FF FF FF F9,\"Potenza, \"\"attiva\"\"\ttotale\"\n");
    std::string tabHeader = Header;
    std::replace(tabHeader.begin(), tabHeader.end(), ',', '\t');
    EXPECT_EQ(GridText(rows, '\t'),
              tabHeader + "1\tFLOAT32\t1-0:32.7.0\t230.5\t43 66 80 00\tTensione L1 (V)\n"
                          "3\tINT32\t\t-7\tFF FF FF F9\tPotenza, \"attiva\" totale\n");
    EXPECT_EQ(GridText({}, ','), Header);
}
