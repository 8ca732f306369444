// package/resources.h — the resources the KivTrans2 package carries and the
// formats of those that are not plain images. Internal to the library.
//
// The library registers them with the host layer's resource registry
// (host/resources.h) under the module name "KivTrans2" when it is loaded, and
// withdraws them when it is unloaded. Every build carries:
//   BITMAP "TKIVSERVER", "TKIVCONNECTION", "TKIVCLIENT"  palette bitmaps: 24 x 24,
//       16 colours, an uncompressed 4-bit device-independent bitmap (info
//       header, colour table, pixels; no file header) of 392 bytes
//   RCDATA "DESCRIPTION"   the package description "KivTrans2", UTF-16LE with a
//                          terminating zero
//   RCDATA "PACKAGEINFO"   required packages and contained units (below)
// The win1/win2 behaviour set also carries:
//   VERSION "1"            a version information block, file and product
//                          version 1.0.0.0, the other version strings empty
//   GROUP_ICON "MAINICON" with ICON "1"  the main icon, 32 x 32, 16 colours
// The Linux build keeps its resource names in lower case (PackageResourceName).
#pragma once

#include <string>
#include <vector>

#include "KivTrans2/host/kiv_export.h"
#include "KivTrans2/host/resources.h"

namespace KivTrans2 {

inline constexpr char kDescriptionResource[] = "DESCRIPTION";
inline constexpr char kPackageInfoResource[] = "PACKAGEINFO";
inline constexpr char kMainIconResource[] = "MAINICON";
inline constexpr char kVersionResource[] = "1";
inline constexpr char kMainIconImageResource[] = "1";

// The name this build gives a resource: as written (capitals) with the win1/win2
// behaviour, in lower case in the Linux build.
std::string PackageResourceName(const std::string& Name);
// The palette bitmap's resource name for a component class ("TKivClient").
std::string PaletteBitmapName(const std::string& ClassName);

// The package information. Encoded as: flags (uint32, 0), the number of
// required packages (uint32) and their names, the number of contained units
// (uint32) and their names; integers little-endian, each name its bytes and a
// zero byte.
struct TPackageInfo {
  std::vector<std::string> Requires;
  std::vector<std::string> Contains;
};
std::string EncodePackageInfo(const TPackageInfo& Info);
// Raises Exception for data that does not hold exactly one package information.
TPackageInfo DecodePackageInfo(const std::string& Data);

// The main icon's image: info header (height doubled for the mask), colour
// table, pixels and mask, as an ICON resource holds it (and, behind the icon
// directory, the Windows builds' icon file).
std::string MainIconImage();

// The resources of this build, as the library registers them.
std::vector<TResource> PackageResources();

}  // namespace KivTrans2
