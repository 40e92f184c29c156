// Any text as a form-encoded body (a login post, a query string) read by the
// simulated units' web server. Every field comes from one "&"-separated
// piece: its name the decoded text before the first "=", its value the
// decoded rest; the first piece of a name wins. Decoding turns "+" into a
// blank and "%XX" into its byte and never grows a text. And whatever the
// console puts in its login body reaches the unit unchanged: the password
// field of "userLogin=2&pass=" + the console's encoding of any text is that
// text.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fleetdesk/device/http_session.h"
#include "fuzz/common/fuzz_support.h"
#include "sim/fleetsim/web_unit.h"

using namespace fleetdesk;
using fleetdesk::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::map<std::string, std::string> form = sim::ParseForm(body);

    std::size_t pieces = 0;
    std::size_t decoded_size = 0;
    for (const auto& [name, value] : form) {
        decoded_size += name.size() + value.size();
    }
    std::map<std::string, std::string> first;
    std::string_view rest = body;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (piece.empty()) {
            continue;
        }
        ++pieces;
        // Each piece read alone gives one field; the whole body keeps the
        // first piece of every name.
        const auto one = sim::ParseForm(piece);
        Require(one.size() == 1);
        first.emplace(one.begin()->first, one.begin()->second);
        Require(one.begin()->first.size() + one.begin()->second.size() <= piece.size());
    }
    Require(form == first && form.size() <= pieces && decoded_size <= body.size());

    const std::string password(body);
    const auto login = sim::ParseForm("userLogin=2&pass=" + FormEncodeValue(password));
    const auto pass = login.find("pass");
    Require(login.size() == 2 && login.at("userLogin") == "2" && pass != login.end() &&
            pass->second == password);
    return 0;
}
