// Register ranges of the file-record requests (function codes 20 and 21).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// The highest record number of a file.
inline constexpr int32_t MaxFileRecordIndex = 9999;

// One range of registers in one file, with its values. A range may not reach past
// record 9999; a change that would leaves the record as it was.
class TModbusFileRecord {
public:
    TModbusFileRecord(uint16_t AFileID, uint16_t AStartReg, int32_t ARegCount);

    uint16_t FileID = 0; // never checked

    uint16_t StartReg() const { return FStartReg; }
    void SetStartReg(uint16_t Value);
    int32_t RegCount() const { return static_cast<int32_t>(FRegValues.size()); }
    void SetRegCount(int32_t Value);

    // Checks the range, then resizes the values (kept, zeros added at the end).
    void AdjustRange(uint16_t AStartReg, int32_t ARegCount);

    uint16_t GetRegValue(int32_t Index) const;
    void SetRegValue(int32_t Index, uint16_t Value);
    std::span<const uint16_t> RegValues() const { return FRegValues; }

private:
    void CheckIndex(int32_t Index) const;

    uint16_t FStartReg = 0;
    std::vector<uint16_t> FRegValues;
};

// An ordered list that owns its records.
class TModbusFileRecordList {
public:
    TModbusFileRecordList() = default;
    TModbusFileRecordList(TModbusFileRecordList&&) = default;
    TModbusFileRecordList& operator=(TModbusFileRecordList&&) = default;
    TModbusFileRecordList(const TModbusFileRecordList&) = delete;
    TModbusFileRecordList& operator=(const TModbusFileRecordList&) = delete;
    ~TModbusFileRecordList() { Clear(); }

    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    // An index outside 0 to Count - 1 raises std::out_of_range.
    TModbusFileRecord& GetItem(int32_t Index);
    const TModbusFileRecord& GetItem(int32_t Index) const;

    // A record with zeroed values.
    TModbusFileRecord& Add(uint16_t AFileID, uint16_t AStartReg, int32_t ARegCount);
    // A record holding a copy of the values.
    TModbusFileRecord& Add(uint16_t AFileID, uint16_t AStartReg,
                           std::span<const uint16_t> ARegValues);
    void Delete(int32_t Index);
    // The index the record had, or -1 (and nothing changes) when it is not in the list.
    int32_t Remove(const TModbusFileRecord* FileRecord);
    void Clear();

private:
    std::vector<std::unique_ptr<TModbusFileRecord>> FItems;
};
