#pragma once

#include <stdexcept>

// A failed MES lookup; what() is the UTF-8 text shown to the operator.
class MesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
