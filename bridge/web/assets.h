#pragma once
// The page's files (cli/web/), compiled into the program by cmake/embed_web_assets.cmake.

namespace ravlo::bridge {

struct WebAsset {
  const char* path;  // "/index.html", "/app.js", ...
  const char* type;  // its Content-Type
  const char* text;
};

// Every file, in a fixed order; the list ends with the last file (no terminator).
const WebAsset* WebAssetsBegin();
const WebAsset* WebAssetsEnd();

struct WebAssetList {
  const WebAsset* begin() const { return WebAssetsBegin(); }
  const WebAsset* end() const { return WebAssetsEnd(); }
};
inline WebAssetList WebAssets() {
  return {};
}

}  // namespace ravlo::bridge
