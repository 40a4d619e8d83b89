// Test_ROVAN's window: the register map in a grid, polled over Modbus TCP or serial
// Modbus RTU, with communication errors in a red panel.
#pragma once

#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusTcpClient.h"
#include "ProgramSettings.h"
#include "RegisterMap.h"
#include "ValueDecode.h"

#include <QMainWindow>
#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace Ui {
class TForm1;
}
class QTimer;
class TQtMainThreadDispatcher;

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    explicit TForm1(const TProgramSettings& pSettings, QWidget* pParent = nullptr);
    ~TForm1() override;

    Ui::TForm1* Controls() const { return FUi.get(); }
    QTimer* PollTimer() const { return FPollTimer; }
    QTimer* SerialPollTimer() const { return FSerialPollTimer; }
    TModbusTcpClient& mctPLC() { return FmctPLC; }
    TModbusConnection& ModbusConnection1() { return *FModbusConnection1; }
    TModbusClient& ModbusClient1() { return FModbusClient1; }
    const std::vector<TConfigRecord>& Regs() const { return FRegs; }
    int32_t MBRegCount() const { return FMBRegCount; }
    uint16_t BaseAddress() const { return FBaseAddress; }

    // Start-up and the map.
    void LoadConfig(EMapType pMapType, const QString& pFileName);
    void CalcAddress();
    void SetupNormalMode();
    void SetupMKMBMode();
    void UpdateGridStruct();
    void UpdateGridData(bool pDataAvail);
    QString DataTypeName(ERegisterType pDataType) const;
    void EvalEnablings();
    void UpdatePollUI();

    // Event handlers.
    void Float32CheckBoxClick();
    void MeterInstanceComboChange();
    void About1Click();
    void Exit1Click();
    void PollButtonClick();
    void PollTimerTimer();
    void BytesSequenceComboChange();
    void Button1Click();

    // Serial polling.
    void SerialPollButtonClick();
    void SerialPollTimerTimer();
    void SerialBytesSequenceComboChange();
    void PollSerialUpdate();
    bool CollectDataSerial();
    // The serial device has gone: its reason in the panel, and serial polling stops (the
    // link closes the port itself).
    void SerialDeviceLost(const QString& pReason);
    void ModbusClient1HoldingRegistersRead(TModbusClient* Sender, const TTransactionInfo& Info,
                                           uint16_t StartReg, uint16_t RegCount,
                                           const TRegValues& RegValues);

    // TCP polling.
    void PollTCPUpdate();
    bool CollectDataTCP();
    void mctPLCResponseError(uint8_t FunctionCode, uint8_t ErrorCode);

    // Where a map file is looked for: the current directory first, then beside the
    // program (build tree) and in ../share/rovan (install tree).
    static QString FindMapFile(const QString& pFileName);

private:
    void FormCreate();
    uint32_t CurrentBaseAddress() const;
    EByteSequence CurrentByteSequence() const;
    EByteSequence CurrentSerialByteSequence() const;
    void ShowError(const QString& pText);
    // The decode pass over the registers of one poll.
    void DecodeRegisterData(const std::vector<uint16_t>& pRegisters, EByteSequence pSequence,
                            bool pAvailabilityRule = false);

    std::unique_ptr<Ui::TForm1> FUi;
    TProgramSettings FSettings;
    QTimer* FPollTimer;
    QTimer* FSerialPollTimer;
    TModbusTcpClient FmctPLC;
    // Destroyed in reverse order: the client, then its connection, then the delivery.
    std::unique_ptr<TQtMainThreadDispatcher> FDispatcher;
    std::unique_ptr<TModbusConnection> FModbusConnection1;
    TModbusClient FModbusClient1;

    std::vector<TConfigRecord> FRegs;
    std::vector<std::string> FRegData;
    std::vector<std::string> FRegRawData;
    int32_t FMBRegCount = 0;
    uint16_t FBaseAddress = 0;
    bool FFirstTimeConnection = false;
};
