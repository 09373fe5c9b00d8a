// Item retrieval: the named item of the current event as 32-bit integers,
// 32-bit or 64-bit reals, or text.
#include <cstdint>

#include "brovaclient.h"
#include "core/exchange.h"

namespace brova {
namespace {

int check_item_arguments(const char *item, const void *data, const int *length, int size) {
  if (!item) return gseerror(TM_ERR_NULL_ARGUMENT, "itemname string is NULL");
  if (!data) return gseerror(TM_ERR_NULL_ARGUMENT, "Data buffer is NULL");
  if (!length) return gseerror(TM_ERR_NULL_ARGUMENT, "Length buffer is NULL");
  if (size < 1) return report_bad_size();
  return 0;
}

// Values of N bytes each: the reply lands in the caller's buffer and is
// turned from big-endian into host order in place.
template <std::size_t N>
int get_numeric_item(int stream, std::uint8_t command, const char *item, void *data, int size,
                     int *length) {
  if (int rc = check_item_arguments(item, data, length, size); rc != 0) return rc;
  *length = 0;

  TMRequest request = make_request(stream, command);
  if (int rc = set_text_payload(request, item); rc != 0) return rc;
  request.reply_shape = N == 8 ? ReplyShape::values8 : ReplyShape::values4;
  request.reply_capacity = item_reply_capacity(N, size);
  request.reply_buffer = data;
  if (int rc = SendReceive(&request); rc != 0) return rc;
  *length = request.reply_count;
  return 0;
}

}  // namespace
}  // namespace brova

extern "C" int TM_Get_Item_I4_c(int stream, const char *item, int32_t *data, int size, int *length) {
  return brova::get_numeric_item<4>(stream, TM_CMD_GET_ITEM_I4, item, data, size, length);
}

extern "C" int TM_Get_Item_R4_c(int stream, const char *item, float *data, int size, int *length) {
  return brova::get_numeric_item<4>(stream, TM_CMD_GET_ITEM_R4, item, data, size, length);
}

extern "C" int TM_Get_Item_R8_c(int stream, const char *item, double *data, int size, int *length) {
  return brova::get_numeric_item<8>(stream, TM_CMD_GET_ITEM_R8, item, data, size, length);
}

extern "C" int TM_Get_Item_Char_c(int stream, const char *item, char *data, int size, int *length) {
  using namespace brova;
  if (int rc = check_item_arguments(item, data, length, size); rc != 0) return rc;
  *length = 0;
  return exchange_text(stream, TM_CMD_GET_ITEM_CHAR, item, data, size, length);
}
