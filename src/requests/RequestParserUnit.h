#pragma once

#include "operations/IssueCardRunUnit.h"

#include <optional>
#include <string>
#include <string_view>

// The operation a request names; Other for a type that names none, no type, or a text that is no request.
enum class TRequestType { Other, IssueCard, ReadCard, EraseCard };

// Why a request cannot be served.
struct TRequestFault {
    enum class TKind {
        // No text, no readable XML, no root element, too few elements: the request ends unanswered, and the
        // listener logs the reason.
        Unreadable,
        // A check-in or check-out that does not read as a date and time: a conversion failure, which ends
        // the request unanswered too.
        BadTime,
    };
    TKind Kind = TKind::Unreadable;
    std::string Reason;
};

// One request as its text says it.
struct TRequest {
    TRequestType Type = TRequestType::Other;
    // For IssueCard: the body's values as sent, the check-in and check-out not yet moved by the delays.
    TIssueCardValues IssueCard;
    // Set when the request cannot be served; with Type Other, the text is no request at all.
    std::optional<TRequestFault> Fault;
};

// Reads a request's text, as decoded from the wire: the root's type, and for IssueCard the body's values.
// Touches nothing but the process-wide date and time formats, by which the times are read.
TRequest ParseRequest(std::string_view text);
