// host/windows/wide_path.h — UTF-8 names to the system's UTF-16 and back.
// Internal to host/windows/.
#pragma once

#include <string>

namespace KivTrans2::Platform {

std::wstring Widen(const std::string& Text);
std::string Narrow(const std::wstring& Text);

}  // namespace KivTrans2::Platform
