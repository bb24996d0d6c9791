#pragma once

#include <exception>
#include <string>

namespace tolmo::testing {

// The text of the exception of type Error that `action` throws, or a description of what it did
// instead, so that a table of failure cases compares one string per row.
template <class Error, class F>
std::string error_text(F&& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("wrong exception type: ") + error.what();
    }
    return "no exception";
}

// The same for a failure of any standard exception type.
template <class F>
std::string error_text(F&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

}  // namespace tolmo::testing
