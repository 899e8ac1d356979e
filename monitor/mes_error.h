#pragma once

#include <stdexcept>
#include <string>
#include <utility>

// A failed MES lookup. text() is the UTF-8 text shown to the operator, whole:
// a message of the MES may hold a NUL, where what() ends.
class MesError : public std::runtime_error {
public:
    explicit MesError(std::string text) : std::runtime_error(text), text_(std::move(text)) {}

    const std::string& text() const { return text_; }

private:
    std::string text_;
};
