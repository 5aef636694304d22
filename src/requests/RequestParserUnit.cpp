/*
 * Turns a request's text into a TRequest, reporting what is wrong with the text as a Fault instead
 * of an exception. ParseRequest loads the XML, takes the verb from the root's type attribute and,
 * for an IssueCard, reads the body by element position. The verb is set before the body is read,
 * so a faulty body still carries its type, while text without a usable root stays Other with a
 * Fault.
 */
#include "requests/RequestParserUnit.h"

#include "common/DateTimeUnit.h"
#include "common/TextUnit.h"

#include <pugixml.hpp>
#include <vector>

namespace {

// The first attribute named "type" in any letter case, trimmed of blanks and control characters.
std::string RequestType(const pugi::xml_node& root) {
    for (const pugi::xml_attribute& attribute : root.attributes()) {
        if (EqualsIgnoringAsciiCase(attribute.name(), "type")) {
            // The first match ends the search even when its value is empty; a later "TYPE" beside
            // an empty "type" is not looked at.
            return TrimControls(attribute.value());
        }
    }
    return {};
}

// Unlike the attribute's name, its value must match in letter case: "readcard" becomes Other,
// which is not a fault.
TRequestType TypeNamed(const std::string& type) {
    if (type == "IssueCard") {
        return TRequestType::IssueCard;
    }
    if (type == "ReadCard") {
        return TRequestType::ReadCard;
    }
    if (type == "EraseCard") {
        return TRequestType::EraseCard;
    }
    return TRequestType::Other;
}

// An element's value: its text and CDATA children joined, comments and processing instructions skipped,
// blanks kept as sent.
std::string ElementValue(const pugi::xml_node& element) {
    std::string value;
    for (const pugi::xml_node& child : element.children()) {
        // A text "12", a comment and a CDATA section "3" give "123". Text inside nested elements
        // adds nothing.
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
    // pugixml reports this for text that holds no element, such as a lone comment, because
    // parse_fragment is not among the options.
    case pugi::status_no_document_element:
        reason = "没有根元素";
        break;
    // Covers the statuses without a case of their own, so reason is not null when the message is
    // built.
    default:
        reason = "解析失败";
        break;
    }
    // The parser counts from 0, the entry from 1.
    return "请求不是可读的XML(第" + std::to_string(parsed.offset + 1) + "字节处): " + reason;
}

// Positions 0 to 10. The element at position 0 has to be there to keep the count, but its value is
// not read.
constexpr size_t BodyElements = 11;
// The room code is read first, for the outcome's entry.
constexpr size_t RoomCodePosition = 4;

// The body of an IssueCard by position: children count among elements only, so comments and text between
// them take no position.
std::optional<TRequestFault> ReadIssueCard(const pugi::xml_node& root, TIssueCardValues& values) {
    std::vector<pugi::xml_node> body;
    body.reserve(BodyElements);
    for (const pugi::xml_node& child : root.children()) {
        // Elements after the eleventh are ignored, so a longer body is no fault.
        if (child.type() == pugi::node_element && body.size() < BodyElements) {
            body.push_back(child);
        }
    }
    // Four elements fill positions 0 to 3, so the fault names position 4 as missing. With five to
    // ten, the next check reports the count instead.
    if (body.size() <= RoomCodePosition) {
        return TRequestFault{TRequestFault::TKind::Unreadable,
                             "请求中没有位置" + std::to_string(RoomCodePosition) + "的元素"};
    }
    if (body.size() < BodyElements) {
        return TRequestFault{TRequestFault::TKind::Unreadable, "请求中只有" + std::to_string(body.size()) +
                                                                   "个元素，需要" +
                                                                   std::to_string(BodyElements) + "个"};
    }
    const auto value = [&body](size_t position) { return ElementValue(body[position]); };
    // The body holds exactly eleven elements from here on, so positions 1 to 10 are in range.
    values.RegisterId = value(1);
    values.BuildingCode = value(2);
    values.FloorCode = value(3);
    values.RoomCode = value(4);
    values.GuestName = value(5);
    try {
        // Date and time come as separate elements and are joined with one blank before conversion.
        // If the check-in fails, the check-out is not tried.
        values.CheckIn = StrToDateTime(value(6) + " " + value(7));
        values.CheckOut = StrToDateTime(value(8) + " " + value(9));
    } catch (const EConvertError& error) {
        return TRequestFault{TRequestFault::TKind::BadTime, error.what()};
    }
    // A flag that cannot be read counts as false, so it raises no fault.
    values.IsCopy = ReadCopyFlag(value(10));
    return std::nullopt;
}

} // namespace

TRequest ParseRequest(std::string_view text) {
    TRequest request;
    // Used only before the type is set, so these requests keep Type Other, which together with a
    // Fault marks a text that is no request.
    const auto unreadable = [&request](std::string reason) {
        request.Fault = TRequestFault{TRequestFault::TKind::Unreadable, std::move(reason)};
        return request;
    };
    if (text.empty()) {
        return unreadable("请求为空");
    }
    // The nodes belong to this document and end with it; the request takes string copies, so it
    // can outlive the parse.
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        // Blank-only values are kept as sent.
        document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                             pugi::encoding_utf8);
    if (!parsed) {
        return unreadable(ParseFailure(parsed));
    }
    const pugi::xml_node root = document.document_element();
    if (!root) {
        return unreadable("请求中没有根元素");
    }
    request.Type = TypeNamed(RequestType(root));
    // The other verbs need nothing but the type, so whatever their body holds is not checked.
    if (request.Type == TRequestType::IssueCard) {
        request.Fault = ReadIssueCard(root, request.IssueCard);
    }
    return request;
}
