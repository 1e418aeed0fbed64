// The program built without the web app (TV_WEBUI=OFF): an empty tree.
#include "webui/webui.h"

namespace tv::webui {

const base::EmbedFS& distFiles() {
  static const base::EmbedFS tree;
  return tree;
}

}  // namespace tv::webui
