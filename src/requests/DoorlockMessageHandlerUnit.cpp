#include "requests/DoorlockMessageHandlerUnit.h"

#include "common/TextUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "operations/EncoderLockUnit.h"
#include "operations/IssueCardRunUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/LogFileUnit.h"
#include "requests/ConnectionUnit.h"
#include "settings/SysOptionUnit.h"

#include <exception>
#include <mutex>
#include <pugixml.hpp>
#include <vector>

namespace {

// The first attribute named "type" in any letter case, trimmed of blanks and control characters.
std::string RequestType(const pugi::xml_node& root) {
    for (const pugi::xml_attribute& attribute : root.attributes()) {
        if (EqualsIgnoringAsciiCase(attribute.name(), "type")) {
            return TrimControls(attribute.value());
        }
    }
    return {};
}

// Children are counted among elements only; comments and text between them take no position.
pugi::xml_node ChildElementAt(const pugi::xml_node& root, int position) {
    int index = 0;
    for (const pugi::xml_node& child : root.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        if (index++ == position) {
            return child;
        }
    }
    throw ERequestError("请求中没有位置" + std::to_string(position) + "的元素");
}

// The first count element children, by position; fewer end the request.
std::vector<pugi::xml_node> ChildElements(const pugi::xml_node& root, size_t count) {
    std::vector<pugi::xml_node> children;
    children.reserve(count);
    for (const pugi::xml_node& child : root.children()) {
        if (child.type() == pugi::node_element && children.size() < count) {
            children.push_back(child);
        }
    }
    if (children.size() < count) {
        throw ERequestError("请求中只有" + std::to_string(children.size()) + "个元素，需要" +
                            std::to_string(count) + "个");
    }
    return children;
}

// An element's value: its text and CDATA children joined, comments and processing instructions skipped,
// blanks kept as sent.
std::string ElementValue(const pugi::xml_node& element) {
    std::string value;
    for (const pugi::xml_node& child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            value += child.value();
        }
    }
    return value;
}

// Why the parser refused the text, in the log's language.
std::string ParseFailure(const pugi::xml_parse_result& parsed) {
    const char* reason = nullptr;
    switch (parsed.status) {
    case pugi::status_out_of_memory:
        reason = "内存不足";
        break;
    case pugi::status_unrecognized_tag:
        reason = "无法识别的标记";
        break;
    case pugi::status_bad_pi:
        reason = "处理指令有误";
        break;
    case pugi::status_bad_comment:
        reason = "注释有误";
        break;
    case pugi::status_bad_cdata:
        reason = "CDATA段有误";
        break;
    case pugi::status_bad_doctype:
        reason = "文档类型声明有误";
        break;
    case pugi::status_bad_pcdata:
        reason = "文本有误";
        break;
    case pugi::status_bad_start_element:
        reason = "开始标记有误";
        break;
    case pugi::status_bad_attribute:
        reason = "属性有误";
        break;
    case pugi::status_bad_end_element:
        reason = "结束标记有误";
        break;
    case pugi::status_end_element_mismatch:
        reason = "结束标记与开始标记不符";
        break;
    case pugi::status_no_document_element:
        reason = "没有根元素";
        break;
    default:
        reason = "解析失败";
        break;
    }
    // The parser counts from 0, the entry from 1.
    return "请求不是可读的XML(第" + std::to_string(parsed.offset + 1) + "字节处): " + reason;
}

// A client that has gone gets no card: the front desk saw a failure and will issue again, and a card
// written now would be a second valid card for the room.
[[noreturn]] void DropForGoneClient() {
    Log("客户端已断开连接，请求未执行");
    throw EClientGone();
}

} // namespace

void TDoorlockMessageHandler::ProcessMessage(TConnection& connection, const std::string& text) {
    const std::string received = "收到消息: \r\n" + EscapeForLog(text);
    // The request is logged as it came before anything can fail on it.
    const auto refuse = [&received](const std::string& reason) {
        Log(received);
        throw ERequestError(reason);
    };

    pugi::xml_document document;
    TResponse response;

    if (text.empty()) {
        refuse("请求为空");
    }
    const pugi::xml_parse_result parsed =
        // Blank-only values are kept as sent.
        document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                             pugi::encoding_utf8);
    if (!parsed) {
        refuse(ParseFailure(parsed));
    }
    const pugi::xml_node root = document.document_element();
    if (!root) {
        refuse("请求中没有根元素");
    }
    const std::string type = RequestType(root);

    // One write for the entries: other requests' entries never come between them. A type that names no
    // operation has nothing to do and nothing to answer, so it waits for no encoder.
    if (type != "IssueCard" && type != "ReadCard" && type != "EraseCard") {
        Log({received, "执行操作->", "完成一次操作"});
        return;
    }
    Log({received, "执行操作->"});

    std::string outcomeEntry;
    {
        // The encoder serves one run at a time, an issue-card run with its store calls included. A request
        // still waiting when the listener stops, or whose client has gone, leaves with what the log already
        // holds: no encoder, no store, no answer.
        // A gone client is noticed while it waits for the lock, and in every case before the encoder is used.
        const auto clientGone = [&connection] { return connection.ClientGone(); };
        const auto abandoned = [&connection] { return connection.Stopping() || connection.ClientGone(); };
        if (!EncoderLock().LockUnless(abandoned)) {
            if (!connection.Stopping()) {
                DropForGoneClient();
            }
            throw ERequestError("请求等待门锁编码器时监听服务器已停止");
        }
        std::unique_lock encoder(EncoderLock(), std::adopt_lock);
        if (!connection.BeginRun()) {
            throw ERequestError("请求等待门锁编码器时监听服务器已停止");
        }
        if (type == "IssueCard") {
            response.CardNo = 0;
            const std::string roomCode = EscapeForLog(ElementValue(ChildElementAt(root, 4)));
            bool issued = false;
            try {
                issued = DoIssueCard(root, response.CardNo, clientGone);
            } catch (const EClientGone&) {
                DropForGoneClient();
            } catch (const EIssueCardDriverError& error) {
                // The card may be on the encoder, but its number is unknown: the client hears a failure. The
                // message may quote what the encoder sent.
                Log(EscapeForLog(error.what()));
                response.CardNo = 0;
            }
            response.ResultCode = issued ? "200" : "500";
            response.ResultMessage = issued ? "发卡成功" : "发卡失败";
            outcomeEntry = "房间(" + roomCode + (issued ? ")发卡成功" : ")发卡失败");
        } else if (type == "ReadCard") {
            if (clientGone()) {
                DropForGoneClient();
            }
            response.CardNo = 0;
            const bool read = DoReadCard(response.CardNo);
            if (!read) {
                response.CardNo = 0;
            }
            response.ResultCode = read ? "200" : "500";
            response.ResultMessage = read ? "读卡成功" : "读卡失败";
            outcomeEntry = read ? "读卡成功，卡号为：" + std::to_string(response.CardNo) : "读卡失败";
        } else if (type == "EraseCard") {
            if (clientGone()) {
                DropForGoneClient();
            }
            const bool erased = DoEraseCard();
            response.ResultCode = erased ? "200" : "500";
            response.ResultMessage = erased ? "注销卡成功 " : "注销卡失败 ";
            outcomeEntry = erased ? "注销卡成功" : "注销卡失败";
        }
    }

    // Nothing is answered before the card's writes are on disk; the encoder already serves the next run.
    if (journaled_ != 0 && DoorlockRecordManager != nullptr) {
        DoorlockRecordManager->WaitUntilJournaled(journaled_);
        if (DoorlockRecordManager->SharedWithOtherDesks()) {
            DoorlockRecordManager->WaitUntilWritten(journaled_, TDoorlockRecordManager::AnswerWait);
        }
    }
    // The outcome is in the log before the answer goes out.
    Log({outcomeEntry, "完成一次操作"});
    SendResponse(connection, response);
}

bool TDoorlockMessageHandler::DoIssueCard(const pugi::xml_node& root, int64_t& CardNo,
                                          const std::function<bool()>& ClientGone) {
    // Everything is read before the store or the encoder is touched, so an unreadable request changes
    // nothing.
    const std::vector<pugi::xml_node> body = ChildElements(root, 11);
    const auto value = [&body](size_t position) { return ElementValue(body[position]); };
    const int delayMinutes = CurrentSysOption().DelayMinutes.Get();
    const int delayMinutes2 = CurrentSysOption().DelayMinutes2.Get();

    TIssueCardValues values;
    values.RegisterId = value(1);
    values.BuildingCode = value(2);
    values.FloorCode = value(3);
    values.RoomCode = value(4);
    values.GuestName = value(5);
    values.CheckIn = IncMinutes(StrToDateTime(value(6) + " " + value(7)), -delayMinutes);
    values.CheckOut = IncMinutes(StrToDateTime(value(8) + " " + value(9)), delayMinutes2);
    values.IsCopy = ReadCopyFlag(value(10));
    const TIssueCardResult result = RunIssueCard(values, CardNo, ClientGone, &journaled_);
    if (result == TIssueCardResult::ClientGone) {
        throw EClientGone();
    }
    return result == TIssueCardResult::Issued;
}

bool TDoorlockMessageHandler::DoReadCard(int64_t& CardNo) {
    return CurrentDoorlock().ReadCard(CardNo);
}

bool TDoorlockMessageHandler::DoEraseCard() {
    return CurrentDoorlock().EraseCard();
}

void TDoorlockMessageHandler::SendResponse(TConnection& connection, const TResponse& response) {
    std::string bytes = ResponseToXml(response);
    bytes.push_back('\0');
    try {
        connection.WriteBytes(bytes);
    } catch (const std::exception&) {
        // The client has gone; the request is finished all the same.
    }
}

std::string TDoorlockMessageHandler::ResponseToXml(const TResponse& response) {
    return "<DoorResponse><RequestID>" + response.RequestID + "</RequestID><ResultCode>" +
           response.ResultCode + "</ResultCode><ResultMessage>" + response.ResultMessage +
           "</ResultMessage><CardNo>" + std::to_string(response.CardNo) + "</CardNo></DoorResponse>";
}
