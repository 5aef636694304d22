/*
 * Models the encoder as a small state machine with two entrances: Control changes or shows the
 * state on an operator's text line, and Execute answers a library's framed request from that same
 * state. kind_ decides which of the other card fields count, so the commands that change the card
 * set it together with them. An injected failure waits between the two, armed by Control and used
 * up by the next card operation. Delay and plugged state are merely stored here; Execute does not
 * look at them, so its caller must apply them.
 */
#include "EncoderDevice.h"

#include "RfResultCodes.h"

#include <charconv>
#include <vector>

namespace rfsim {
namespace {

namespace code = rfwire::code;

// The views point into line, so the text behind it must outlive the result.
std::vector<std::string_view> SplitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = line.find_first_of(" \t", start);
        // For the last word end is npos, and the huge count end - start is cut by substr to what
        // remains.
        words.push_back(line.substr(start, end - start));
        pos = end == std::string_view::npos ? line.size() : end;
    }
    return words;
}

// Accepts the text only when from_chars uses all of it: "12" gives 12, while "12x", "+12", an
// empty text and a value too large for Number give nothing.
template <typename Number> std::optional<Number> ParseNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Keeps the one-line answer one line: control bytes are shown as \xHH. GBK never uses them inside a
// character, so every other byte goes out exactly as stored.
std::string Printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            // The high half comes first, so byte 0x1F is shown as \x1F.
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0x0F];
        } else {
            shown += c;
        }
    }
    return shown;
}

std::optional<std::string> CheckText(std::string_view text, std::size_t maxLength, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) {
        return "ERR " + std::string(what) + " must not contain a NUL byte";
    }
    if (text.size() > maxLength) {
        return "ERR " + std::string(what) + " longer than " + std::to_string(maxLength) + " bytes";
    }
    return std::nullopt;
}

} // namespace

std::string EncoderDevice::Control(std::string_view line) {
    // The caller splits at the newline, so a line ending in CR LF still carries its CR, which
    // would otherwise become part of the last word.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const std::vector<std::string_view> words = SplitWords(line);
    if (words.empty()) {
        return "ERR empty command";
    }
    const std::string_view command = words[0];
    const auto expectArguments = [&](std::size_t count,
                                     std::string_view usage) -> std::optional<std::string> {
        if (words.size() != count + 1) {
            return "ERR usage: " + std::string(usage);
        }
        return std::nullopt;
    };

    if (command == "card") {
        if (auto error = expectArguments(1, "card HEXID")) {
            return *error;
        }
        if (auto error = CheckText(words[1], kMaxCardIdLength, "identifier")) {
            return *error;
        }
        // Both checks come before the first change, so a refused command leaves the previous card
        // in place. A new card starts blank.
        kind_ = CardKind::Guest;
        cardId_ = std::string(words[1]);
        guestData_.reset();
        hotelId_.clear();
        return "OK";
    }
    if (command == "authcard") {
        if (auto error = expectArguments(1, "authcard HOTELID")) {
            return *error;
        }
        if (auto error = CheckText(words[1], rfwire::kMaxData - 4, "hotel code")) {
            return *error;
        }
        kind_ = CardKind::Auth;
        hotelId_ = std::string(words[1]);
        cardId_.clear();
        guestData_.reset();
        return "OK";
    }
    if (command == "remove") {
        if (auto error = expectArguments(0, "remove")) {
            return *error;
        }
        // Removing the card leaves an armed failure, the delay and the plugged state as they are.
        kind_ = CardKind::None;
        cardId_.clear();
        hotelId_.clear();
        guestData_.reset();
        return "OK";
    }
    if (command == "show") {
        if (auto error = expectArguments(0, "show")) {
            return *error;
        }
        return Show();
    }
    if (command == "fail") {
        if (auto error = expectArguments(1, "fail CODE")) {
            return *error;
        }
        const auto failure = ParseNumber<std::int32_t>(words[1]);
        if (!failure || *failure == code::kOk) {
            return "ERR CODE must be a non-zero 32-bit integer";
        }
        // Stays armed until a card operation takes it; a second fail before then replaces the
        // code.
        injectedFailure_ = *failure;
        return "OK";
    }
    if (command == "unplug" || command == "plug") {
        if (auto error = expectArguments(0, command)) {
            return *error;
        }
        plugged_ = command == "plug";
        return "OK";
    }
    if (command == "delay") {
        if (auto error = expectArguments(1, "delay MS")) {
            return *error;
        }
        const auto delay = ParseNumber<int>(words[1]);
        if (!delay || *delay < 0 || *delay > 600'000) {
            return "ERR MS must be a whole number from 0 to 600000";
        }
        delay_ = std::chrono::milliseconds(*delay);
        return "OK";
    }
    return "ERR unknown command: " + Printable(command);
}

std::string EncoderDevice::Show() const {
    switch (kind_) {
    case CardKind::None:
        return "OK none";
    case CardKind::Auth:
        return "OK authcard " + Printable(hotelId_);
    case CardKind::Guest:
        break;
    }
    // An absent value means a blank card, which differs from a card written with empty data.
    if (!guestData_) {
        return "OK card " + Printable(cardId_) + " blank";
    }
    return "OK card " + Printable(cardId_) + " guest " + Printable(*guestData_);
}

rfwire::Frame EncoderDevice::Execute(const rfwire::Frame& request) {
    rfwire::Frame reply;
    // The reply repeats the request's number and its command with the reply flag set, so the
    // library can tell which request it answers.
    reply.command = static_cast<std::uint8_t>(request.command | rfwire::kReplyFlag);
    reply.sequence = request.sequence;
    const auto command = static_cast<rfwire::Command>(request.command);
    const bool isCardOperation =
        command == rfwire::Command::WriteGuestCard || command == rfwire::Command::ReadCardId ||
        command == rfwire::Command::EraseCard || command == rfwire::Command::ReadAuthCard;
    // Returning before the switch keeps the card untouched, and a Ping or an unknown command
    // leaves the failure armed for a later card operation.
    if (isCardOperation && injectedFailure_) {
        reply.data = rfwire::EncodeResult(*injectedFailure_);
        injectedFailure_.reset();
        return reply;
    }
    switch (command) {
    case rfwire::Command::Ping:
        reply.data = rfwire::EncodeResult(code::kOk, "rf-encoder-sim");
        break;
    case rfwire::Command::WriteGuestCard:
        reply.data = rfwire::EncodeResult(WriteGuestCard(request.data));
        break;
    case rfwire::Command::ReadCardId:
        if (kind_ == CardKind::Guest) {
            reply.data = rfwire::EncodeResult(code::kOk, cardId_);
        } else {
            reply.data = rfwire::EncodeResult(kind_ == CardKind::None ? code::kNoCard : code::kAuthCard);
        }
        break;
    case rfwire::Command::EraseCard:
        reply.data = rfwire::EncodeResult(EraseGuestCard(request.data));
        break;
    case rfwire::Command::ReadAuthCard:
        if (kind_ == CardKind::Auth) {
            reply.data = rfwire::EncodeResult(code::kOk, hotelId_);
        } else {
            reply.data = rfwire::EncodeResult(kind_ == CardKind::None ? code::kNoCard : code::kNotAuthCard);
        }
        break;
    default:
        reply.data = rfwire::EncodeResult(code::kBadCommand);
        break;
    }
    return reply;
}

std::int32_t EncoderDevice::WriteGuestCard(const std::string& data) {
    if (kind_ != CardKind::Guest) {
        return kind_ == CardKind::None ? code::kNoCard : code::kAuthCard;
    }
    // Overwrites earlier guest data without comparing hotels; the bytes are kept exactly as sent,
    // since EraseGuestCard compares their beginning.
    guestData_ = data;
    return code::kOk;
}

std::int32_t EncoderDevice::EraseGuestCard(std::string_view hotelId) {
    if (kind_ != CardKind::Guest) {
        return kind_ == CardKind::None ? code::kNoCard : code::kAuthCard;
    }
    // Erasing a blank card counts as success, and the test must come before guestData_ is
    // dereferenced below.
    if (!guestData_) {
        return code::kOk;
    }
    // The card belongs to the hotel whose code its data begins with: for data "1234AB", "1234"
    // erases it and "99" gives kOtherSystem.
    if (!guestData_->starts_with(hotelId)) {
        return code::kOtherSystem;
    }
    guestData_.reset();
    return code::kOk;
}

// Takes the raw byte because a request may carry a value outside the enumeration, which falls
// through to the last return.
std::string_view DescribeCommand(std::uint8_t command) {
    switch (static_cast<rfwire::Command>(command)) {
    case rfwire::Command::Ping:
        return "ping";
    case rfwire::Command::WriteGuestCard:
        return "write guest card";
    case rfwire::Command::ReadCardId:
        return "read card id";
    case rfwire::Command::EraseCard:
        return "erase card";
    case rfwire::Command::ReadAuthCard:
        return "read authorization card";
    }
    return "unknown command";
}

} // namespace rfsim
