// host/line_sink.h — something that takes text lines one at a time: a TCP
// connection (the server's peer, the client's connection) or a text file (an
// exchange file). An exchange writes its lines to one sink chosen for it, over
// either transport. Public API.
#pragma once

#include <string>

#include "KivTrans2/host/kiv_export.h"

namespace KivTrans2 {

class KIV_API TLineSink {
 public:
  virtual ~TLineSink() = default;
  // Writes one line; the sink adds its own line end. Raises on failure.
  virtual void WriteLine(const std::string& Line) = 0;
  // Writes Marker and then Text as one line, as WriteLine(Marker + Text)
  // would; a sink that buffers appends both without making that string.
  virtual void WriteMarkedLine(char Marker, const std::string& Text) {
    std::string Line;
    Line.reserve(Text.size() + 1);
    Line += Marker;
    Line += Text;
    WriteLine(Line);
  }
  // Sends what WriteLine has buffered. Raises on failure.
  virtual void Flush() {}
};

}  // namespace KivTrans2
