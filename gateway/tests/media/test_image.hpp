// Images made by libvips inside a test: a black w × h picture saved as
// "jpeg", "png" or "gif".
#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <string>
#include <string_view>

#include "core/src/media/image.hpp"

namespace velmar::gateway::testing {

inline std::string make_image(int w, int h, std::string_view saver) {
  core::media::image::init_vips();
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  const int rc = saver == "gif"   ? vips_gifsave_buffer(black, &buf, &len, nullptr)
                 : saver == "png" ? vips_pngsave_buffer(black, &buf, &len, nullptr)
                                  : vips_jpegsave_buffer(black, &buf, &len, nullptr);
  g_object_unref(black);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace velmar::gateway::testing
