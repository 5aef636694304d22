#include "encoder/ScRF75DoorlockUnit.h"

#include "common/TextUnit.h"
#include "encoder/VendorLibraryUnit.h"
#include "records/LogFileUnit.h"
#include "settings/OptionUnit.h"

#include <array>
#include <atomic>
#include <cstring>
#include <string_view>

namespace {

// One routine serves every driver in the process; it is atomic so that it can be set while another
// thread reads it.
std::atomic<TOptionDialogRoutine> optionDialogRoutine{nullptr};

// "串口错误!"
constexpr int16_t SerialPortErrorCode = 4;

// The library answers in the low 16 bits of its 32-bit result.
int16_t ResultCode(int32_t result) {
    // The high half is dropped before the sign is applied: 0x00010004 gives 4 and 0x0000FFFF gives
    // -1.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(result) & 0xFFFFu));
}

// Fills a fresh zero-filled buffer; the text ends at the first NUL, or at the buffer's end when the library
// wrote none.
int16_t ReadIdentifier(const TScRFwt7Functions* library, std::string& identifier) {
    std::array<char, CardIdBufferSize> buffer{};
    // Without a library the identifier keeps its old content, so callers must look at the code
    // before the text.
    if (library == nullptr) {
        return LibraryUnavailableCode;
    }
    const int16_t code = ResultCode(library->ReadCardID(buffer.data()));
    identifier.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return code;
}

// Gives -1 for a character that is no hexadecimal digit; 'b' gives 98 - 97 + 10 = 11.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

} // namespace

// Up to 16 significant digits fill the 64 bits, so a top digit of 8 or more gives a negative number.
int64_t ParseCardIdentifier(std::string_view identifier) {
    // Builds the exception but leaves the throw to each caller, so the exits stay visible where
    // they happen.
    const auto fail = [&]() {
        // Appended piece by piece: gcc 12 at -O3 warns falsely of overlapping copies in a chain of operator+.
        std::string message = "卡片标识'";
        message += GbkToUtf8(identifier);
        message += "'不是有效的卡号";
        return EConvertError(message);
    };
    if (identifier.empty()) {
        throw fail();
    }
    uint64_t value = 0;
    int significantDigits = 0;
    for (const char c : identifier) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            throw fail();
        }
        // Leading zeros are not counted, because value is still 0 when they arrive: eighteen
        // characters that are sixteen zeros and "1A" have two significant digits. A seventeenth
        // significant digit would push the first one out of the 64 bits.
        if (value != 0 || digit != 0) {
            if (++significantDigits > 16) {
                throw fail();
            }
        }
        // Each digit moves the earlier ones up by four bits: "1A" gives 1, then 16 + 10 = 26.
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return static_cast<int64_t>(value);
}

TScRF75Doorlock::TScRF75Doorlock(TVendorLibraries& libraries, const TOption& options, TLog log)
    : libraries_(libraries), options_(options), log_(log) {}

void SetOptionDialogRoutine(TOptionDialogRoutine routine) {
    optionDialogRoutine = routine;
}

void TScRF75Doorlock::ShowOptionDialog() {
    // Loaded once, so the pointer that was tested is the one called even if it is replaced
    // meanwhile.
    if (const TOptionDialogRoutine routine = optionDialogRoutine.load()) {
        routine(libraries_);
    }
}

bool TScRF75Doorlock::OpenPort() {
    // The name comes from Option.ini as an editor left it.
    const std::string portName = EscapeForLog(options_.PortName.Get());
    const TScRFwt7Functions* library = libraries_.ScRFwt7();
    if (library != nullptr && library->OPEN_COM(options_.GetPortNumber()) == 0) {
        portLost_ = false;
        Log("串口打开成功:" + portName);
        return true;
    }
    Log("串口打开失败:" + portName);
    // A library copied in later finds no port open: the first card operation it serves opens it.
    if (library == nullptr) {
        portLost_ = true;
    }
    // The library says no more than that; the device behind the port and the system's reason send the
    // operator the right way. A library that is missing has said why itself.
    if (library != nullptr) {
        if (const std::string why =
                libraries_.DescribePortFailure(options_.PortName.Get(), options_.GetPortNumber());
            !why.empty()) {
            LogAndReport(why);
        }
    }
    return false;
}

// This encoder is not sounded; the card operations still call it after each success.
void TScRF75Doorlock::Beep() {}

bool TScRF75Doorlock::ClosePort() {
    // Having no library leaves nothing to close, so this lookup does not log a load failure, and
    // the method still returns true.
    if (const TScRFwt7Functions* library = libraries_.ScRFwt7WithoutLog()) {
        library->CLOSE_COM();
    }
    return true;
}

bool TScRF75Doorlock::IsPortFailure(int16_t code) {
    return code == SerialPortErrorCode || code == 20;
}

bool TScRF75Doorlock::BridgeFailed(int16_t code) const {
    return code == BridgeFailedCode && libraries_.Bridged();
}

void TScRF75Doorlock::ReopenPortIfLost() {
    // While the library is missing there is nothing to reopen, and the operation says so itself.
    if (!portLost_ || libraries_.ScRFwt7WithoutLog() == nullptr) {
        return;
    }
    ClosePort();
    // OpenPort logs its outcome; a port still gone stays marked, and the operation then fails as it would.
    portLost_ = !OpenPort();
}

void TScRF75Doorlock::NoteOutcome(int16_t code) {
    if (IsPortFailure(code) || BridgeFailed(code)) {
        portLost_ = true;
    }
}

bool TScRF75Doorlock::CardCallSucceeded(int16_t code, const std::string& failure) {
    NoteOutcome(code);
    if (code != 0) {
        // The operator is told a failed bridge as the port's error: the port is what it took with it.
        Log(failure + GetErrorText(BridgeFailed(code) ? SerialPortErrorCode : code));
        return false;
    }
    return true;
}

bool TScRF75Doorlock::CardOperationDone(const std::function<std::string()>& success) {
    Beep();
    Log(success());
    return true;
}

bool TScRF75Doorlock::IssueCard(const TGuestCard& card, int64_t& CardNo) {
    const std::string guestCardData = options_.HotelId.Get() + card.BuildingCode + card.FloorCode +
                                      card.RoomCode + FormatDateTime("YYMMDDHHNN", card.StartDate) +
                                      FormatDateTime("YYMMDDHHNN", card.EndDate) + GuestCardFixedCode;
    ReopenPortIfLost();
    const TScRFwt7Functions* library = libraries_.ScRFwt7();
    const int16_t writeCode = library != nullptr
                                  ? ResultCode(library->myRFGuestCard(Utf8ToGbk(guestCardData).c_str()))
                                  : LibraryUnavailableCode;
    if (!CardCallSucceeded(writeCode, "发卡失败")) {
        return false;
    }
    std::string identifier;
    if (!CardCallSucceeded(ReadIdentifier(library, identifier), "发卡后读卡失败")) {
        return false;
    }
    return CardOperationDone([&] {
        CardNo = ParseCardIdentifier(identifier);
        return "发卡成功,卡号为:" + std::to_string(CardNo);
    });
}

bool TScRF75Doorlock::ReadCard(int64_t& CardNo) {
    ReopenPortIfLost();
    std::string identifier;
    if (!CardCallSucceeded(ReadIdentifier(libraries_.ScRFwt7(), identifier), "读卡失败")) {
        return false;
    }
    return CardOperationDone([&] {
        CardNo = ParseCardIdentifier(identifier);
        return "读卡成功,卡号为:" + std::to_string(CardNo);
    });
}

bool TScRF75Doorlock::EraseCard() {
    ReopenPortIfLost();
    const TScRFwt7Functions* library = libraries_.ScRFwt7();
    const int16_t code = library != nullptr
                             ? ResultCode(library->WriteCardXX(Utf8ToGbk(options_.HotelId.Get()).c_str()))
                             : LibraryUnavailableCode;
    if (!CardCallSucceeded(code, "销卡失败:")) {
        return false;
    }
    return CardOperationDone([] { return std::string("销卡成功"); });
}

std::string TScRF75Doorlock::GetErrorText(int16_t code) {
    switch (code) {
    case 0:
        return "制卡完成!";
    case 1:
        return "校验卡错误!";
    case 2:
        return "发卡机上没有卡!";
    case 3:
        return "卡未上电!";
    case 4:
        return "串口错误!";
    case 5:
        return "退卡错误!";
    case 6:
        return "卡区域错误!";
    case 7:
        return "页号错误!";
    case 8:
        return "地址错误!";
    case 9:
        return "数据长度错误!";
    case 10:
        return "数据错误!";
    case 11:
        return "密码错误!";
    case 12:
        return "擦除错误!";
    case 13:
        return "擦除密码计数器未零!";
    case 14:
        return "卡损坏错误!";
    case 15:
        return "命令格式错误!";
    case 16:
        return "卡型错误!";
    case 17:
        return "内存不足!";
    case 18:
        return "操作错误!";
    case 19:
        return "卡工作模式错误！";
    case 20:
        return "串口无响应!";
    case 22:
        return "此卡不是授权卡!!";
    case 23:
        return "此卡是授权卡,不能制作其他卡!!";
    case 24:
        return "不是本系统的卡，不能使用!!";
    default:
        return "其他未定义错误!";
    }
}
