// tools/kivtrans2/free_port.h — a port for `serve --port 0`.
#pragma once

namespace KivTrans2::Tool {

// A port that is free for TCP and for UDP on every interface at this moment
// (the server binds both). Something else may take it before the server binds
// it; the start then tries another. Raises Exception when no socket opens.
int FindFreePort();

}  // namespace KivTrans2::Tool
