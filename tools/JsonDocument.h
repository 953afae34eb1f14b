// A JSON document read from the text of a file a person edits, with each refusal naming the
// place in the file:
//
//   UTF-16 text, NUL bytes        "FILE: is UTF-16 text (...); save it as UTF-8"
//   a syntax error                "FILE:LINE:COLUMN: what the parser expected"
//   a key given twice in one      "FILE:LINE:COLUMN: /json/path: the key "k" is given twice in
//   object                         one object (only the last would count)"
//   a number beyond a double      "FILE:LINE:COLUMN: the number 1e400 is too large for a double"
//
// Columns count characters, not the bytes of UTF-8.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tools {

// Parses `text` into `root`; `path` only names the file in messages. False with one message.
bool parseJsonDocument(const std::string& text, const std::string& path, nlohmann::json& root,
                       std::string& error);

}  // namespace tools
