// The application's exception. Thrown only above the device library (window,
// controller, model) for conditions treated as fatal to the current action.
#pragma once

#include <exception>

namespace fleetdesk {

class FleetDeskException : public std::exception {
public:
    // message must be a static text: it is neither copied nor freed.
    explicit FleetDeskException(const char* message) noexcept : message_(message) {}
    ~FleetDeskException() override = default;

    const char* what() const noexcept override { return message_; }
    virtual const char* Message() const noexcept { return message_; }

private:
    const char* message_;
};

}  // namespace fleetdesk
