// Scaling and conversion through libswscale.
extern "C" {
#include <libswscale/swscale.h>
}

#include "tolvo-screen/scale.hpp"

namespace tolvo::helper {

Scaler::Scaler(int src_w, int src_h, int dst_w, int dst_h) : dst_w_(dst_w), dst_h_(dst_h), src_h_(src_h) {
  if (src_w < 1 || src_h < 1 || dst_w < 2 || dst_h < 2) return;
  ctx_ = sws_getContext(src_w, src_h, AV_PIX_FMT_BGR0, dst_w, dst_h, AV_PIX_FMT_YUV420P,
                        src_w == dst_w && src_h == dst_h ? SWS_POINT : SWS_BILINEAR, nullptr, nullptr, nullptr);
}

Scaler::~Scaler() {
  if (ctx_ != nullptr) sws_freeContext(static_cast<SwsContext*>(ctx_));
}

PicturePtr Scaler::scale(const uint8_t* src, int stride) {
  if (ctx_ == nullptr) return nullptr;
  auto pic = std::make_shared<Picture>(dst_w_, dst_h_);
  const uint8_t* in[4] = {src, nullptr, nullptr, nullptr};
  int in_stride[4] = {stride, 0, 0, 0};
  uint8_t* out[4] = {pic->y(), pic->u(), pic->v(), nullptr};
  int out_stride[4] = {dst_w_, dst_w_ / 2, dst_w_ / 2, 0};
  sws_scale(static_cast<SwsContext*>(ctx_), in, in_stride, 0, src_h_, out, out_stride);
  return pic;
}

}  // namespace tolvo::helper
