// The orientation tag through libexif.
#include <libexif/exif-data.h>

#include "decoders.h"

namespace vx3260::picture::detail {

Orientation exif_orientation(Bytes exif) {
    ExifData* ed = exif_data_new();
    if (!ed)
        return Orientation::normal;
    // Only one tag is read: skip unknown tags, leave maker notes alone, and
    // keep what is there, without the rewriting libexif does by default
    // while it loads. Its options are the bits up to the maker-note one; every
    // bit not wanted is cleared.
    constexpr unsigned wanted =
        EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS | EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE;
    for (unsigned bit = 1; bit <= EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE; bit <<= 1) {
        const auto option = static_cast<ExifDataOption>(bit);
        if (wanted & bit)
            exif_data_set_option(ed, option);
        else
            exif_data_unset_option(ed, option);
    }
    exif_data_load_data(ed, exif.data(), static_cast<unsigned int>(exif.size()));
    long tag = 1;
    if (ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
        e && e->data && e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->size >= 2)
        tag = exif_get_short(e->data, exif_data_get_byte_order(ed));
    exif_data_unref(ed);
    return orientation_from_tag(tag);
}

} // namespace vx3260::picture::detail
