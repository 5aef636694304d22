#pragma once

// The messages between the server and doorlock-rfbridge.exe, the 32-bit Windows program that calls the
// vendor's DLLs under Wine, over the pipes the server gives the bridge as its standard input and output
// (the bridge keeps them for itself and gives the DLLs empty ones). Both sides compile this header, so it
// uses the standard library only.
//
// Each message is one frame: its length as 4 bytes little-endian, then that many bytes, of which the first
// names the call and the rest are its fields in order. A number is 4 bytes little-endian (two's complement);
// a text is its length as a number, then its bytes, so any byte (NUL included) passes. The server sends one
// call and waits for its answer; the bridge sends one Ready frame unasked when it has loaded the DLLs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace rfbridge {

inline constexpr uint32_t ProtocolVersion = 2;
// Far beyond any call's fields; a longer length announces garbage, not a message.
inline constexpr uint32_t MaxFrameSize = 64 * 1024;
inline constexpr std::size_t FrameHeaderSize = 4;
// The most of a ReadSysPasCard text the bridge passes on (a hotel code or an error text is far shorter).
inline constexpr std::size_t MaxLibraryText = 1024;

// The first byte of a frame. A call's answer starts with the call's own byte; each call's fields are those of
// its struct below.
enum class TCall : uint8_t {
    Ready = 'Y',
    OpenCom = 'O',
    CloseCom = 'C',
    GuestCard = 'G',
    ReadCardId = 'R',
    WriteCardXX = 'W',
    ReadSysPasCard = 'P',
    Unavailable = 'U',
    Failed = 'F',
    Crashed = 'X',
};

// After its fields every answer carries the microseconds the bridge spent inside the DLL for the call.

class TFrameWriter {
public:
    explicit TFrameWriter(TCall call) { bytes_.push_back(static_cast<char>(call)); }
    TFrameWriter& Number(int32_t value) {
        const auto bits = static_cast<uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) {
            bytes_.push_back(static_cast<char>((bits >> shift) & 0xFFu));
        }
        return *this;
    }
    TFrameWriter& Text(std::string_view text) {
        Number(static_cast<int32_t>(text.size()));
        bytes_.append(text);
        return *this;
    }
    TFrameWriter& Field(int32_t value) { return Number(value); }
    TFrameWriter& Field(bool value) { return Number(value ? 1 : 0); }
    TFrameWriter& Field(std::string_view text) { return Text(text); }
    // The whole frame, its length first.
    std::string Frame() const {
        std::string frame;
        const auto size = static_cast<uint32_t>(bytes_.size());
        for (int shift = 0; shift < 32; shift += 8) {
            frame.push_back(static_cast<char>((size >> shift) & 0xFFu));
        }
        return frame + bytes_;
    }

private:
    std::string bytes_;
};

// The length a frame header announces; empty when it is none a frame may have (0 or beyond MaxFrameSize).
inline std::optional<uint32_t> FrameLength(std::string_view header) {
    if (header.size() != FrameHeaderSize) {
        return std::nullopt;
    }
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) {
        size = (size << 8) | static_cast<uint8_t>(header[static_cast<std::size_t>(i)]);
    }
    if (size == 0 || size > MaxFrameSize) {
        return std::nullopt;
    }
    return size;
}

// Reads the fields of one frame's body (without its length); each read is false once the body is short.
class TFrameReader {
public:
    explicit TFrameReader(std::string_view body) : body_(body) {}
    std::optional<TCall> Call() {
        if (body_.empty()) {
            return std::nullopt;
        }
        const auto call = static_cast<TCall>(static_cast<uint8_t>(body_.front()));
        body_.remove_prefix(1);
        return call;
    }
    bool Number(int32_t& value) {
        if (body_.size() < 4) {
            return false;
        }
        uint32_t bits = 0;
        for (int i = 3; i >= 0; --i) {
            bits = (bits << 8) | static_cast<uint8_t>(body_[static_cast<std::size_t>(i)]);
        }
        body_.remove_prefix(4);
        value = static_cast<int32_t>(bits);
        return true;
    }
    bool Text(std::string& text) {
        int32_t size = 0;
        if (!Number(size) || size < 0 || static_cast<std::size_t>(size) > body_.size()) {
            return false;
        }
        text.assign(body_.substr(0, static_cast<std::size_t>(size)));
        body_.remove_prefix(static_cast<std::size_t>(size));
        return true;
    }
    bool Field(int32_t& value) { return Number(value); }
    bool Field(bool& value) {
        int32_t number = 0;
        const bool read = Number(number);
        value = number != 0;
        return read;
    }
    bool Field(std::string& text) { return Text(text); }
    bool AtEnd() const { return body_.empty(); }

private:
    std::string_view body_;
};

// The messages, one struct each: its frame byte, its fields in wire order (one Fields function serves both
// directions), and for a call the entry point's name, the library it is in (0 scRFwt7, 1 scRFwt8), its
// arguments and its answer.
struct TNoFields {
    template <typename TSelf> static auto Fields(TSelf&) { return std::tie(); }
};

struct TCode {
    int32_t Code = 0;
    template <typename TSelf> static auto Fields(TSelf& self) { return std::tie(self.Code); }
};

// Once, unasked, when the bridge has loaded the DLLs: per library whether it loaded and the loader's reason
// when not.
struct TReady {
    static constexpr TCall Id = TCall::Ready;
    int32_t Version = 0;
    // The ANSI code page the DLLs' texts are in.
    int32_t CodePage = 0;
    bool Loaded[2] = {false, false};
    std::string Reasons[2];
    template <typename TSelf> static auto Fields(TSelf& self) {
        return std::tie(self.Version, self.CodePage, self.Loaded[0], self.Reasons[0], self.Loaded[1],
                        self.Reasons[1]);
    }
};

struct TOpenCom {
    static constexpr TCall Id = TCall::OpenCom;
    static constexpr const char* Name = "OPEN_COM";
    static constexpr int Library = 0;
    struct TArguments {
        int32_t Port = 0;
        template <typename TSelf> static auto Fields(TSelf& self) { return std::tie(self.Port); }
    };
    using TResult = TCode;
};

struct TCloseCom {
    static constexpr TCall Id = TCall::CloseCom;
    static constexpr const char* Name = "CLOSE_COM";
    static constexpr int Library = 0;
    using TArguments = TNoFields;
    using TResult = TCode;
};

struct TGuestCard {
    static constexpr TCall Id = TCall::GuestCard;
    static constexpr const char* Name = "myRFGuestCard";
    static constexpr int Library = 0;
    struct TArguments {
        // GBK, as the DLL takes it.
        std::string GuestCardData;
        template <typename TSelf> static auto Fields(TSelf& self) { return std::tie(self.GuestCardData); }
    };
    using TResult = TCode;
};

struct TReadCardId {
    static constexpr TCall Id = TCall::ReadCardId;
    static constexpr const char* Name = "ReadCardID";
    static constexpr int Library = 0;
    using TArguments = TNoFields;
    struct TResult {
        int32_t Code = 0;
        // The buffer's text up to its NUL (all of it when it has none).
        std::string CardId;
        template <typename TSelf> static auto Fields(TSelf& self) { return std::tie(self.Code, self.CardId); }
    };
};

struct TWriteCardXX {
    static constexpr TCall Id = TCall::WriteCardXX;
    static constexpr const char* Name = "WriteCardXX";
    static constexpr int Library = 0;
    struct TArguments {
        std::string HotelId;
        template <typename TSelf> static auto Fields(TSelf& self) { return std::tie(self.HotelId); }
    };
    using TResult = TCode;
};

struct TReadSysPasCard {
    static constexpr TCall Id = TCall::ReadSysPasCard;
    static constexpr const char* Name = "ReadSysPasCard";
    static constexpr int Library = 1;
    struct TArguments {
        int32_t Index = 0;
        template <typename TSelf> static auto Fields(TSelf& self) { return std::tie(self.Index); }
    };
    struct TResult {
        // The DLL returned a null pointer.
        bool Null = false;
        // The text it pointed to, up to MaxLibraryText bytes; Cut when it was longer.
        std::string Text;
        bool Cut = false;
        template <typename TSelf> static auto Fields(TSelf& self) {
            return std::tie(self.Null, self.Text, self.Cut);
        }
    };
};

// Instead of an answer: the call's library did not load.
struct TUnavailable {
    static constexpr TCall Id = TCall::Unavailable;
    std::string Reason;
    template <typename TSelf> static auto Fields(TSelf& self) { return std::tie(self.Reason); }
};

// Instead of an answer: the DLL returned what the bridge cannot pass on (a card number longer than its
// buffer); the reason is in Chinese (UTF-8). The bridge runs on.
struct TFailed {
    static constexpr TCall Id = TCall::Failed;
    std::string Reason;
    template <typename TSelf> static auto Fields(TSelf& self) { return std::tie(self.Reason); }
};

// The bridge's last frame, in place of an answer or of Ready: an exception no one handled, its code and the
// entry point it happened in (empty outside a call). The bridge ends.
struct TCrashed {
    static constexpr TCall Id = TCall::Crashed;
    int32_t Code = 0;
    std::string Entry;
    template <typename TSelf> static auto Fields(TSelf& self) { return std::tie(self.Code, self.Entry); }
};

// Appends the fields of Message to a frame.
template <typename TMessage> TFrameWriter& WriteFields(TFrameWriter& writer, const TMessage& message) {
    std::apply([&](const auto&... values) { (writer.Field(values), ...); }, TMessage::Fields(message));
    return writer;
}

// The frame of Message, its byte first: Ready or one of the frames that stand instead of an answer.
template <typename TMessage> std::string MessageFrame(const TMessage& message) {
    TFrameWriter writer(TMessage::Id);
    return WriteFields(writer, message).Frame();
}

// A call's frame, as the server sends it.
template <typename TCallType> std::string CallFrame(const typename TCallType::TArguments& arguments) {
    TFrameWriter writer(TCallType::Id);
    return WriteFields(writer, arguments).Frame();
}

// A call's answer, as the bridge sends it.
template <typename TCallType>
std::string AnswerFrame(const typename TCallType::TResult& result, int32_t libraryMicroseconds) {
    TFrameWriter writer(TCallType::Id);
    return WriteFields(writer, result).Number(libraryMicroseconds).Frame();
}

// Reads the fields of Message from the rest of a frame's body; false when they are short.
template <typename TMessage> bool ReadFields(TFrameReader& reader, TMessage& message) {
    return std::apply([&](auto&... values) { return (reader.Field(values) && ...); },
                      TMessage::Fields(message));
}

// The fields of a frame whose byte has been read, and nothing after them; false otherwise.
template <typename TMessage> bool ReadMessage(TFrameReader& reader, TMessage& message) {
    return ReadFields(reader, message) && reader.AtEnd();
}

} // namespace rfbridge