#pragma once

#include <string>
#include <string_view>
#include <vector>

// One "CREATE INDEX IF NOT EXISTS NAME ON ..." statement of a schema text.
struct TSchemaIndex {
    std::string Name;
    std::string Sql;
};

// Indexes of earlier schemas that a later index covers; an upgrade drops them once their successors exist.
inline const std::vector<std::string> SupersededIndexes = {"IX_IssueCardRecord_RoomNo"};

// The index statements of a schema, in their order, so that an upgrade makes exactly what a new store gets.
inline std::vector<TSchemaIndex> SchemaIndexes(std::string_view schema) {
    constexpr std::string_view Head = "CREATE INDEX IF NOT EXISTS ";
    std::vector<TSchemaIndex> indexes;
    size_t at = 0;
    while ((at = schema.find(Head, at)) != std::string_view::npos) {
        if (at != 0 && schema[at - 1] != '\n') {
            at += Head.size();
            continue;
        }
        const size_t end = schema.find(';', at);
        const std::string_view statement = schema.substr(at, end == std::string_view::npos ? end : end - at);
        const std::string_view rest = statement.substr(Head.size());
        indexes.push_back({std::string(rest.substr(0, rest.find(' '))), std::string(statement)});
        at += statement.size();
    }
    return indexes;
}
