#pragma once

#include "encoder/BaseDoorlockUnit.h"
#include "records/LogFileUnit.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TOption;
class TVendorLibraries;

// The card number of an identifier text (hexadecimal, either letter case, at most 16 significant digits).
// Raises EConvertError for an empty text, any other character, or more digits.
int64_t ParseCardIdentifier(std::string_view identifier);

// The last field of every guest card; the encoder only needs it to be the same on every card.
inline constexpr const char* GuestCardFixedCode = "A7C3E519";

// The identifier buffer that ReadCardID fills.
inline constexpr std::size_t CardIdBufferSize = 100;

// Shows the options dialog over the given libraries. The core has no windows: the forms set this routine at
// start-up, and until then ShowOptionDialog does nothing.
using TOptionDialogRoutine = void (*)(TVendorLibraries& libraries);
void SetOptionDialogRoutine(TOptionDialogRoutine routine);

// The result code the driver uses when scRFwt7 cannot be loaded; it reads "其他未定义错误!".
inline constexpr int16_t LibraryUnavailableCode = -1;

// The result code of a call the bridge to the vendor's Windows DLLs could not complete: it exited, hung,
// crashed or answered what cannot be read, and was ended with the port it held, or the DLL gave what the
// bridge cannot pass on. The operator reads the port's error ("串口错误!"), and the port is opened again,
// in the next bridge when this one was ended, before the next card operation. From a library loaded into
// the process it is just an undefined code.
inline constexpr int16_t BridgeFailedCode = -2;

// The driver of the RF guest-card encoder over the vendor's scRFwt7. It reads the port and the hotel code
// from the options it is given at each call, so a change saved in the options dialog applies to the next,
// and writes the outcome of each port and card operation to its log; it takes no lock, so its callers hold
// the encoder lock for their whole run. After a card operation fails at the port
// (a serial-port error or no answer, as when the encoder's cable was pulled) it closes and reopens the port
// before its next card operation, so the encoder is served again once it is back; the failed operation
// itself is never repeated. A call the bridge could not complete counts as a lost port.
class TScRF75Doorlock : public TBaseDoorlock {
public:
    // The libraries and the options must outlive the driver.
    TScRF75Doorlock(TVendorLibraries& libraries, const TOption& options, TLog log);

    // Shows the options dialog modally through the routine the forms set, over this driver's libraries.
    void ShowOptionDialog() override;
    bool OpenPort() override;
    void Beep() override;
    bool ClosePort() override;
    // Writes the hotel code, the three codes and the two times; the register id, the guest's name and the
    // copy flag are not the encoder's. Raises EConvertError when the identifier read back is not a
    // hexadecimal number.
    bool IssueCard(const TGuestCard& card, int64_t& CardNo) override;
    // Raises EConvertError when the identifier is not a hexadecimal number.
    bool ReadCard(int64_t& CardNo) override;
    bool EraseCard() override;

    // The message of a library result code, sign-extended from its 16 bits.
    static std::string GetErrorText(int16_t code);

    // True when the library code says the port, not the card, failed.
    static bool IsPortFailure(int16_t code);

private:
    // Before a card operation: reopens the port if the last operation lost it.
    void ReopenPortIfLost();
    // True when code is the bridge's failure and not a DLL's result: only the bridge's tables give it.
    bool BridgeFailed(int16_t code) const;
    // After a card operation: notes whether it lost the port, at the encoder or with the bridge that held it.
    void NoteOutcome(int16_t code);
    // One call of a card operation has answered code: notes a port failure and, when the call failed, logs
    // Failure with the reason. True when it succeeded.
    bool CardCallSucceeded(int16_t code, const std::string& failure);
    // A card operation has succeeded: the encoder sounds, then success reads the card's outcome (it may
    // raise for a card number that cannot be read) and the log says it.
    bool CardOperationDone(const std::function<std::string()>& success);

    bool Log(std::string_view text) const { return log_.Write(text); }
    void LogAndReport(std::string_view text) const { log_.WriteAndReport(text); }

    TVendorLibraries& libraries_;
    const TOption& options_;
    const TLog log_;
    std::atomic<bool> portLost_{false};
};
