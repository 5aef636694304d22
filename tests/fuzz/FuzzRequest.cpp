// The request path from the bytes a client sends to the answer it gets: framing, decoding, parsing,
// dispatch, the issue-card run with a real record store, and the answer's form.

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/FairLockUnit.h"
#include "common/TextUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "FuzzSupport.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "RecordStoreSupport.h"
#include "requests/ConnectionUnit.h"
#include "requests/DoorlockMessageHandlerUnit.h"
#include "settings/SysOptionUnit.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace {

class TCountingConnection : public TConnection {
public:
    void WriteBytes(std::string_view bytes) override {
        Sent += bytes;
        ++Writes;
    }
    std::string Sent;
    int Writes = 0;
};

// Its outcome follows the request's length, so every input replays the same way.
class TFuzzDoorlock : public TBaseDoorlock {
public:
    bool IssueCard(const TGuestCard&, int64_t& CardNo) override { return Outcome(CardNo); }
    bool ReadCard(int64_t& CardNo) override { return Outcome(CardNo); }
    bool EraseCard() override {
        int64_t ignored = 0;
        return Outcome(ignored);
    }

    size_t Mode = 0;

private:
    bool Outcome(int64_t& CardNo) const {
        switch (Mode % 4) {
        case 0:
            CardNo = 305419896;
            return true;
        case 1:
            return false;
        case 2:
            throw EConvertError("'G1' is not a valid card number");
        default:
            CardNo = INT64_MIN;
            return true;
        }
    }
};

// What a running server's requests are given, over files in a memory-backed folder so that the store's
// synced commits cost little.
struct TWorld {
    TWorld() : folder(), log(folder.File("fuzz.LOG")), sysOption(folder.File("Option.ini")) {
        MakeRecordStore(folder.File("Client.mdb"));
        store = std::make_unique<TDoorlockRecordManager>(folder.File("Client.mdb"), TLog(&log));
        store->Open();
        sysOption.UseNativeDoorlockDb.Set(true);
        sysOption.SaveDoorlockRecord.Set(true);
        sysOption.DelayMinutes.Set(30);
        sysOption.DelayMinutes2.Set(-15);
        TFormatSettings formats = GetFormatSettings();
        formats.ShortDateFormat = formats.LongDateFormat = "yyyy-MM-dd";
        formats.DateSeparator = '-';
        formats.ShortTimeFormat = formats.LongTimeFormat = "hh:mm:ss";
        formats.TimeSeparator = ':';
        SetFormatSettings(formats);
    }

    TRequestContext Context() { return {sysOption, TLog(&log), store.get(), doorlock, encoderLock, Clock()}; }

    // Keeps the files small over a long run.
    void Trim() {
        if (++runs % 2000 != 0) {
            return;
        }
        std::filesystem::remove(log.FileName);
        TTestDatabase(folder.File("Client.mdb"))
            .Execute("delete from T_IssueCardRecord; delete from T_Room;");
    }

    TFuzzFolder folder;
    TLogFile log;
    TSysOption sysOption;
    TFuzzDoorlock doorlock;
    std::unique_ptr<TDoorlockRecordManager> store;
    TFairLock encoderLock;
    size_t runs = 0;
};

bool IsDecimal(std::string_view text) {
    if (!text.empty() && text[0] == '-') {
        text.remove_prefix(1);
    }
    if (text.empty() || (text[0] == '0' && text.size() > 1)) {
        return false;
    }
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// One of the protocol's answers: the five pieces, a known code and message pair, a decimal card number.
bool IsProtocolAnswer(std::string_view sent) {
    static const std::string pairs[] = {
        "<ResultCode>200</ResultCode><ResultMessage>发卡成功</ResultMessage>",
        "<ResultCode>500</ResultCode><ResultMessage>发卡失败</ResultMessage>",
        "<ResultCode>200</ResultCode><ResultMessage>读卡成功</ResultMessage>",
        "<ResultCode>500</ResultCode><ResultMessage>读卡失败</ResultMessage>",
        "<ResultCode>200</ResultCode><ResultMessage>注销卡成功 </ResultMessage>",
        "<ResultCode>500</ResultCode><ResultMessage>注销卡失败 </ResultMessage>",
    };
    const std::string_view head = "<DoorResponse><RequestID></RequestID>";
    const std::string_view tail = std::string_view("</CardNo></DoorResponse>\0", 25);
    if (sent.substr(0, head.size()) != head || sent.size() < head.size() + tail.size() ||
        sent.substr(sent.size() - tail.size()) != tail) {
        return false;
    }
    sent = sent.substr(head.size(), sent.size() - head.size() - tail.size());
    for (const std::string& pair : pairs) {
        if (sent.substr(0, pair.size()) == pair) {
            const std::string_view rest = sent.substr(pair.size());
            return rest.substr(0, 8) == "<CardNo>" && IsDecimal(rest.substr(8));
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TWorld world;
    world.Trim();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Framed as the listener frames it: up to the zero byte, at most 16384 bytes before it.
    bytes = bytes.substr(0, bytes.find('\0'));
    if (bytes.size() > 16384) {
        return 0;
    }
    world.doorlock.Mode = bytes.size();
    TCountingConnection connection;
    TDoorlockMessageHandler handler(world.Context());
    try {
        const TRequestOutcome served = handler.ProcessMessage(connection, DecodeStrictUtf8(bytes));
        FuzzCheck(served.Ok() || connection.Writes == 0, "an answer to a request that ended without one");
    } catch (const std::exception&) {
        // What the listener's edge catches: a request that ends without an answer.
    }
    FuzzCheck(connection.Writes <= 1, "more than one answer");
    FuzzCheck(connection.Writes == 0 || IsProtocolAnswer(connection.Sent), "an answer of no known form");
    // The encoder lock is free again however the request ended.
    FuzzCheck(world.encoderLock.try_lock(), "the encoder lock was left taken");
    world.encoderLock.unlock();
    return 0;
}
