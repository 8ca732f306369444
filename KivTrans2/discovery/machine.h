// discovery/machine.h — TMachine, one server found by a search: what
// TKivConnection::SeekServer returns and TKivServer's OnOtherServerFound
// receives. Public API.
#pragma once

#include <string>
#include <utility>

namespace KivTrans2 {

// One server found by a search. Plain data, copyable; the lists that the
// searches return own their entries.
class TMachine {
 public:
  // Stores IP and Name; SeekKey stays empty.
  TMachine(std::string AIP, std::string AName) : IP(std::move(AIP)), Name(std::move(AName)) {}

  std::string IP;       // the server's IP address text, as its reply carried it
  std::string Name;     // the server's host name, as its reply carried it
  std::string SeekKey;  // the server's key; filled only by the duplicate-server check
};

}  // namespace KivTrans2
