// How the web view's frames reach the window, chosen before WebKit starts.
#include "platform/graphics.hpp"
#include "shell/gtk/shell.hpp"

namespace velna {

void choose_web_renderer(bool automation) {
  // WebKit hands frames over in GPU buffers (DMA-BUF) where it can. Without
  // a render node it cannot, yet it first sets up GL on the CPU in both the
  // window's process and the page's to find that out, which delays the
  // page's first frame by about a quarter of a second. Its other path is
  // taken from the start instead; a GPU machine keeps WebKit's choice, and a
  // setting of the variable by the user is left as it is. A WebDriver
  // session keeps WebKit's choice too: on the other path its screenshot of a
  // page that is not changing waits for a frame that never comes.
  if (!automation && !has_gpu_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

}  // namespace velna
