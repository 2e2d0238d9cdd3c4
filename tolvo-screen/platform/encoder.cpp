// The encoder on libx264: ultrafast, zero latency, high profile without B-frames, an average
// rate with a one-second VBV of 1.5 times it, quantiser at most 36, key frames forced per picture.
#include <cstdint>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "tolvo-screen/encoder.hpp"
#include "tolvo-screen/out.hpp"

namespace tolvo::helper {

struct Encoder::Impl {
  x264_t* h = nullptr;
  x264_param_t param{};
  std::string headers;  // SPS and PPS in Annex-B form
  ~Impl() {
    if (h != nullptr) x264_encoder_close(h);
  }

  void read_headers() {
    headers.clear();
    x264_nal_t* nal = nullptr;
    int n = 0;
    if (x264_encoder_headers(h, &nal, &n) < 0) return;
    for (int i = 0; i < n; ++i) {
      if (nal[i].i_type == NAL_SPS || nal[i].i_type == NAL_PPS) {
        append_annexb({reinterpret_cast<const char*>(nal[i].p_payload), static_cast<size_t>(nal[i].i_payload)}, headers);
      }
    }
  }
};

namespace {
void set_rate_params(x264_param_t& p, int kbps) {
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps * 3 / 2;
  p.rc.i_vbv_buffer_size = kbps * 3 / 2;  // one second at the cap
}
}  // namespace

std::unique_ptr<Encoder> Encoder::make(int width, int height, int fps, int kbps, Sink sink) {
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  x264_param_t& p = impl->param;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return nullptr;
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000000;
  // Rate control by fps: with variable-rate input x264 holds each picture back until the next.
  p.b_vfr_input = 0;
  p.i_bframe = 0;
  p.rc.i_qp_max = 36;
  set_rate_params(p, kbps);
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.i_log_level = X264_LOG_NONE;
  if (x264_param_apply_profile(&p, "high") < 0) return nullptr;
  impl->h = x264_encoder_open(&p);
  if (impl->h == nullptr) return nullptr;
  x264_encoder_parameters(impl->h, &p);
  impl->read_headers();
  std::unique_ptr<Encoder> e(new Encoder(width, height, std::move(sink)));
  e->impl_ = std::move(impl);
  return e;
}

Encoder::Encoder(int w, int h, Sink sink) : width_(w), height_(h), sink_(std::move(sink)) {
  if (!sink_) sink_ = [](std::string payload) { emit(kVideo, std::move(payload)); };
}

Encoder::~Encoder() = default;

void Encoder::submit(const PicturePtr& pic, uint64_t at_us) {
  if (!impl_ || !pic || pic->w != width_ || pic->h != height_) return;
  const bool key = want_key_;
  want_key_ = false;
  last_ = pic;
  // Presentation times rise strictly: a time not after the last becomes 1 ms after it.
  if (any_ && at_us <= last_at_) at_us = last_at_ + 1000;
  last_at_ = at_us;
  any_ = true;

  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.plane[0] = pic->y();
  in.img.plane[1] = pic->u();
  in.img.plane[2] = pic->v();
  in.img.i_stride[0] = pic->w;
  in.img.i_stride[1] = pic->w / 2;
  in.img.i_stride[2] = pic->w / 2;
  in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  in.i_pts = static_cast<int64_t>(at_us);
  x264_picture_t out;
  x264_nal_t* nal = nullptr;
  int n = 0;
  int size = x264_encoder_encode(impl_->h, &nal, &n, &in, &out);
  if (size > 0 && n > 0) output(nal, n, size, out.b_keyframe != 0, out.i_pts);
}

void Encoder::output(const void* nals, int, int size, bool key, int64_t pts) {
  const auto* nal = static_cast<const x264_nal_t*>(nals);
  std::string payload;
  payload.reserve(9 + impl_->headers.size() + static_cast<size_t>(size) + 64);
  payload.push_back(key ? 1 : 0);
  const uint64_t t = pts < 0 ? 0 : static_cast<uint64_t>(pts);
  for (int i = 7; i >= 0; --i) payload.push_back(static_cast<char>(t >> (8 * i)));
  if (key) payload += impl_->headers;
  // x264 lays the units of one picture out back to back.
  append_annexb({reinterpret_cast<const char*>(nal[0].p_payload), static_cast<size_t>(size)}, payload);
  sink_(std::move(payload));
}

void Encoder::captured(PicturePtr pic, uint64_t at_us) {
  uint64_t n;
  {
    std::lock_guard l(mu_);
    n = ++captures_;
    submit(pic, at_us);
  }
  auto again = [this, n] {
    std::lock_guard l(mu_);
    if (captures_ == n && last_) submit(last_, now_us());
  };
  later_.post_after(std::chrono::milliseconds(300), again);
  later_.post_after(std::chrono::milliseconds(1200), again);
}

void Encoder::encode(PicturePtr pic, uint64_t at_us) {
  std::lock_guard l(mu_);
  submit(pic, at_us);
}

void Encoder::ask_key() {
  {
    std::lock_guard l(mu_);
    want_key_ = true;
  }
  later_.post_after(std::chrono::milliseconds(150), [this] {
    std::lock_guard l(mu_);
    if (want_key_ && last_) submit(last_, now_us());
  });
}

void Encoder::set_rate(int kbps) {
  // Under the lock, as an encode on another thread must not meet the reconfiguration.
  std::lock_guard l(mu_);
  if (!impl_) return;
  set_rate_params(impl_->param, clamp_rate(kbps));
  if (x264_encoder_reconfig(impl_->h, &impl_->param) == 0) {
    x264_encoder_parameters(impl_->h, &impl_->param);
    impl_->read_headers();
  }
}

void Encoder::stop() {
  std::lock_guard l(mu_);
  if (!impl_) return;
  while (x264_encoder_delayed_frames(impl_->h) > 0) {
    x264_picture_t out;
    x264_nal_t* nal = nullptr;
    int n = 0;
    int size = x264_encoder_encode(impl_->h, &nal, &n, nullptr, &out);
    if (size < 0) break;
    if (size > 0 && n > 0) output(nal, n, size, out.b_keyframe != 0, out.i_pts);
  }
  impl_.reset();
}

}  // namespace tolvo::helper
