/*
 * Loads libsndfile at run time, opens, reads and writes sound files through it, and tests which
 * formats can skip a conversion. Lib::load must succeed before Lib::get, which opening a file and
 * the probes go through. A SoundFile owns one libsndfile handle from opening to close or
 * destruction; for formats with a stamped PEAK chunk it also owns a second descriptor, used to
 * zero the stamp once libsndfile has finished the file. The probes at the end write files into
 * memory, compare the results bit for bit and cache one answer per format. Load state and probe
 * caches are process-wide, each under its own mutex.
 */
#include "audio_file.h"

#include "sample_io.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace orvo::audio {

namespace {

// libsndfile's open modes and commands (its public interface).
constexpr int kRead = 0x10, kWrite = 0x20;
constexpr int kGetFormatMajorCount = 0x1030, kGetFormatMajor = 0x1031, kSetClipping = 0x10C0;
constexpr int kTrue = 1;

// libsndfile's SF_FORMAT_INFO, as SFC_GET_FORMAT_MAJOR fills it.
struct SfFormatInfo {
    // Goes in as the index of the wanted format and comes back as that format's code. Field order
    // and types must match the C struct, because libsndfile gets the address and the size of this
    // one.
    int32_t format;
    const char *name;
    const char *extension;
};

// libsndfile's SF_VIRTUAL_IO: the callbacks of a file kept in memory.
struct SfVirtualIo {
    // The order of these five pointers is libsndfile's, which calls them by position in the
    // struct; the last argument of each call is the user pointer given to sf_open_virtual.
    int64_t (*get_filelen)(void *);
    int64_t (*seek)(int64_t, int, void *);
    int64_t (*read)(void *, int64_t, void *);
    int64_t (*write)(const void *, int64_t, void *);
    int64_t (*tell)(void *);
};

// A file in memory for probes: nothing touches the disk.
struct MemoryFile {
    std::vector<unsigned char> bytes;
    // Position shared by reading and writing, in bytes from the start. It may lie past the end: a
    // read there gives 0 bytes, and a write fills the gap with zeros.
    int64_t at = 0;

    static int64_t length(void *self) { return static_cast<int64_t>(static_cast<MemoryFile *>(self)->bytes.size()); }
    // Takes whence as in lseek: 0 from the start, 1 from the position, 2 from the end. With 100
    // bytes held, offset -20 from the end gives 80, while -120 gives -1 and leaves the position
    // alone.
    static int64_t seek(int64_t offset, int whence, void *self) {
        auto *m = static_cast<MemoryFile *>(self);
        const int64_t base = whence == 1 ? m->at : whence == 2 ? static_cast<int64_t>(m->bytes.size()) : 0;
        if (base + offset < 0)
            return -1;
        m->at = base + offset;
        return m->at;
    }
    static int64_t read(void *into, int64_t count, void *self) {
        auto *m = static_cast<MemoryFile *>(self);
        const int64_t size = static_cast<int64_t>(m->bytes.size());
        // Clamps to what is left: with 10 bytes held, the position at 8 and 4 asked for, 2 are
        // copied. Past the end the difference is negative, and the outer max turns it into 0.
        const int64_t n = std::max<int64_t>(0, std::min(count, size - m->at));
        if (n > 0)
            std::memcpy(into, m->bytes.data() + m->at, static_cast<std::size_t>(n));
        m->at += n;
        return n;
    }
    static int64_t write(const void *from, int64_t count, void *self) {
        auto *m = static_cast<MemoryFile *>(self);
        // The buffer grows only when the write ends beyond it, so libsndfile can go back and
        // rewrite the header without cutting off the samples: 44 bytes written at 0 into a file of
        // 1000 leave 1000.
        const std::size_t end = static_cast<std::size_t>(m->at + count);
        if (end > m->bytes.size())
            m->bytes.resize(end);
        std::memcpy(m->bytes.data() + m->at, from, static_cast<std::size_t>(count));
        m->at += count;
        return count;
    }
    static int64_t tell(void *self) { return static_cast<MemoryFile *>(self)->at; }
    static SfVirtualIo *io() {
        // One table serves all memory files, since it holds only function pointers; the state of a
        // file travels in the user pointer.
        static SfVirtualIo callbacks{&length, &seek, &read, &write, &tell};
        return &callbacks;
    }
};

// An open handle closed on every way out.
struct Handle {
    // Set h to null after closing by hand, or the destructor closes it a second time. For a memory
    // file, declare the MemoryFile before the Handle: sf_close may still write through the
    // callbacks, so the buffer has to be destroyed last.
    const Lib &lib;
    void *h;
    ~Handle() {
        if (h)
            lib.sf_close(h);
    }
};

// Guards the g_lib pointer only. Calls made through the loaded library do not take it.
std::mutex g_load_lock;
Lib *g_lib = nullptr; // loaded once; never unloaded

// Whether libsndfile writes files of `format` with a PEAK chunk holding the
// second its header was written: float and double WAV, WAVEX, RF64 and AIFF.
bool stamps_peak_chunk(int32_t format) {
    // The masks also drop the endian bits, so a big-endian float WAV counts like a plain one. As
    // examples, 0x010006 (WAV, FLOAT) gives true, 0x010002 (WAV, PCM_16) stops at the subtype and
    // 0x180006 (CAF, FLOAT) matches none of the names.
    const int32_t sub = format & kSubMask, type = format & kTypeMask;
    if (sub != 0x0006 && sub != 0x0007) // FLOAT, DOUBLE
        return false;
    for (const char *name : {"WAV", "WAVEX", "RF64", "AIFF"})
        if (type == code_of(major_formats(), name))
            return true;
    return false;
}

// Reads a chunk size byte by byte, independent of the host's byte order and of alignment: 10 00 00
// 00 little-endian and 00 00 00 10 big-endian both give 16. The widening to uint32_t comes before
// the shift, so a top byte of 0x80 or more does not run into the sign bit of an int.
uint32_t word_at(const unsigned char *p, bool big_endian) {
    return big_endian ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]
                      : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Sets the time stamp of the PEAK chunk of the finished file open as `fd`
// (read and write) to 0, so that the same samples give the same bytes; the
// chunk and its peaks stay. A file whose chunks do not read as expected is
// left as it is.
void clear_peak_time(int fd) {
    // Holds first the 12-byte file header (ID, size, form type), then the start of each chunk, of
    // which the first 8 bytes, ID and size, are used.
    unsigned char head[16];
    if (platform::read_at(fd, head, 12, 0) != 12)
        return;
    bool big_endian;
    if (!std::memcmp(head, "RIFF", 4) || !std::memcmp(head, "RF64", 4))
        big_endian = false;
    else if (!std::memcmp(head, "FORM", 4))
        big_endian = true;
    else
        return;
    // The first chunk follows directly on the 12-byte file header.
    int64_t at = 12;
    for (int chunks = 0; chunks < 64; ++chunks) { // the PEAK chunk comes among the first few, before the samples
        if (platform::read_at(fd, head, sizeof head, at) != static_cast<long long>(sizeof head))
            return;
        const uint32_t size = word_at(head + 4, big_endian);
        if (!std::memcmp(head, "PEAK", 4)) {
            static const unsigned char zero[4] = {};
            // A PEAK body starts with a 4-byte version and the 4-byte time stamp, so it needs 8
            // bytes to contain both. The stamp lies 12 bytes into the chunk: 4 of ID, 4 of size, 4
            // of version. Zero reads the same in either byte order.
            if (size >= 8) {
                const long long done = platform::write_at(fd, zero, sizeof zero, at + 12);
                (void)done; // a file that cannot take it keeps its stamp
            }
            return;
        }
        // The samples have begun, so the search ends here. This also keeps the size of an RF64
        // data chunk, which can be a mere placeholder, out of the step below.
        if (!std::memcmp(head, "data", 4) || !std::memcmp(head, "SSND", 4))
            return;
        // The size leaves out the 8 bytes of ID and size and the pad byte that follows an odd
        // body. A chunk at 12 with size 16 puts the next at 36; with size 5 it would be at 26, not
        // 25. The sum is 64-bit, so a large size cannot wrap it.
        at += 8 + static_cast<int64_t>(size) + (size & 1);
    }
}

// Asks libsndfile with a null handle, because a failed open leaves no handle to ask; the answer is
// the library's last such error. Call it before any other libsndfile call that could fail and
// replace that error.
std::string open_error(const Lib &lib, int *code) {
    *code = lib.sf_error(nullptr);
    const char *text = lib.sf_error_number(*code);
    return text ? text : "unknown error";
}

} // namespace

const std::vector<Named> &major_formats() {
    // Codes are libsndfile's major format values, with subtype and endian bits zero. Mask a full
    // format with kTypeMask before looking it up here, or it will not match.
    static const std::vector<Named> table{
        {"WAV", 0x010000},   {"AIFF", 0x020000},  {"AU", 0x030000},   {"RAW", 0x040000},  {"PAF", 0x050000},
        {"SVX", 0x060000},   {"NIST", 0x070000},  {"VOC", 0x080000},  {"IRCAM", 0x0A0000}, {"W64", 0x0B0000},
        {"MAT4", 0x0C0000},  {"MAT5", 0x0D0000},  {"PVF", 0x0E0000},  {"XI", 0x0F0000},   {"HTK", 0x100000},
        {"SDS", 0x110000},   {"AVR", 0x120000},   {"WAVEX", 0x130000}, {"SD2", 0x160000},  {"FLAC", 0x170000},
        {"CAF", 0x180000},   {"WVE", 0x190000},   {"OGG", 0x200000},  {"MPC2K", 0x210000}, {"RF64", 0x220000},
        {"MP3", 0x230000}};
    return table;
}

const std::vector<Named> &subtypes() {
    // Codes occupy the low bits of a format, so a subtype is combined with a major format and an
    // endian code by OR: WAV 0x010000 with PCM_24 0x0003 is 0x010003. Whether libsndfile accepts a
    // pair is for format_ok to say.
    static const std::vector<Named> table{
        {"PCM_S8", 0x0001},       {"PCM_16", 0x0002},       {"PCM_24", 0x0003},       {"PCM_32", 0x0004},
        {"PCM_U8", 0x0005},       {"FLOAT", 0x0006},        {"DOUBLE", 0x0007},       {"ULAW", 0x0010},
        {"ALAW", 0x0011},         {"IMA_ADPCM", 0x0012},    {"MS_ADPCM", 0x0013},     {"GSM610", 0x0020},
        {"VOX_ADPCM", 0x0021},    {"NMS_ADPCM_16", 0x0022}, {"NMS_ADPCM_24", 0x0023}, {"NMS_ADPCM_32", 0x0024},
        {"G721_32", 0x0030},      {"G723_24", 0x0031},      {"G723_40", 0x0032},      {"DWVW_12", 0x0040},
        {"DWVW_16", 0x0041},      {"DWVW_24", 0x0042},      {"DWVW_N", 0x0043},       {"DPCM_8", 0x0050},
        {"DPCM_16", 0x0051},      {"VORBIS", 0x0060},       {"OPUS", 0x0064},         {"ALAC_16", 0x0070},
        {"ALAC_20", 0x0071},      {"ALAC_24", 0x0072},      {"ALAC_32", 0x0073},      {"MPEG_LAYER_I", 0x0080},
        {"MPEG_LAYER_II", 0x0081}, {"MPEG_LAYER_III", 0x0082}};
    return table;
}

const std::vector<Named> &endians() {
    static const std::vector<Named> table{
        {"FILE", 0x00000000}, {"LITTLE", 0x10000000}, {"BIG", 0x20000000}, {"CPU", 0x30000000}};
    return table;
}

// Matches the exact spelling, upper case included. A missing name gives -1 and not 0, because 0 is
// a real code: FILE in endians().
int32_t code_of(const std::vector<Named> &table, const std::string &name) {
    for (const Named &n : table)
        if (name == n.name)
            return n.code;
    return -1;
}

std::string name_of(const std::vector<Named> &table, int32_t code) {
    for (const Named &n : table)
        if (code == n.code)
            return n.name;
    return "";
}

// RAW is in major_formats() but has no entry here, as a headerless file has no usual subtype; it
// is treated like an unknown name.
std::string default_subtype(const std::string &major) {
    static const std::map<std::string, std::string> usual{
        {"WAV", "PCM_16"},  {"AIFF", "PCM_16"}, {"AU", "PCM_16"},   {"PAF", "PCM_16"},   {"SVX", "PCM_16"},
        {"NIST", "PCM_16"}, {"VOC", "PCM_16"},  {"IRCAM", "PCM_16"}, {"W64", "PCM_16"},  {"MAT4", "DOUBLE"},
        {"MAT5", "DOUBLE"}, {"PVF", "PCM_16"},  {"XI", "DPCM_16"},  {"HTK", "PCM_16"},   {"SDS", "PCM_16"},
        {"AVR", "PCM_16"},  {"WAVEX", "PCM_16"}, {"SD2", "PCM_16"}, {"FLAC", "PCM_16"},  {"CAF", "PCM_16"},
        {"WVE", "ALAW"},    {"OGG", "VORBIS"},  {"MPC2K", "PCM_16"}, {"RF64", "PCM_16"}, {"MP3", "MPEG_LAYER_III"}};
    auto found = usual.find(major);
    return found == usual.end() ? "" : found->second;
}

void Lib::load(const std::string &path) {
    // Held for the whole load, so two threads starting together cannot load twice. The first
    // success wins: a later call returns at once, even with another path. After a failure g_lib is
    // still null and load may be called again.
    std::lock_guard<std::mutex> hold(g_load_lock);
    if (g_lib)
        return;
    platform::LoadError error;
    void *so = platform::load_system_library(path, false, error);
    if (!so)
        throw std::runtime_error("cannot load libsndfile from " + path + ": " +
                                 (error.message.empty() ? "unknown error" : error.message));
    auto lib = std::make_unique<Lib>();
    lib->path_ = path;
    bool complete = true;
    // Finds one function by name and casts it to the type of the member it fills; the reference
    // has to be stripped, since fn is itself a reference. A missing symbol clears complete but
    // does not stop the rest, so one test after the last bind covers them all.
    auto bind = [&](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(platform::find_symbol(so, name, error));
        complete = complete && fn != nullptr;
    };
    bind(lib->sf_open, "sf_open");
    bind(lib->sf_open_fd, "sf_open_fd");
    bind(lib->sf_open_virtual, "sf_open_virtual");
    bind(lib->sf_close, "sf_close");
    bind(lib->sf_error, "sf_error");
    bind(lib->sf_strerror, "sf_strerror");
    bind(lib->sf_error_number, "sf_error_number");
    bind(lib->sf_command, "sf_command");
    bind(lib->sf_format_check, "sf_format_check");
    bind(lib->sf_seek, "sf_seek");
    bind(lib->sf_readf_short, "sf_readf_short");
    bind(lib->sf_readf_int, "sf_readf_int");
    bind(lib->sf_readf_float, "sf_readf_float");
    bind(lib->sf_readf_double, "sf_readf_double");
    bind(lib->sf_writef_short, "sf_writef_short");
    bind(lib->sf_writef_int, "sf_writef_int");
    bind(lib->sf_writef_float, "sf_writef_float");
    bind(lib->sf_writef_double, "sf_writef_double");
    bind(lib->sf_version_string, "sf_version_string");
    if (!complete) {
        platform::unload_library(so);
        throw std::runtime_error(path + " is not a usable libsndfile: a function this host calls is missing");
    }
    // Published only now, with every pointer bound, so get() cannot hand out a half-filled table.
    g_lib = lib.release(); // the library stays loaded for the life of the process
}

bool Lib::loaded() {
    std::lock_guard<std::mutex> hold(g_load_lock);
    return g_lib != nullptr;
}

// The reference stays valid after the lock is released, because the object is never deleted or
// replaced. SoundFile relies on this when it keeps it as a member.
const Lib &Lib::get() {
    std::lock_guard<std::mutex> hold(g_load_lock);
    if (!g_lib)
        throw std::logic_error("libsndfile is not loaded");
    return *g_lib;
}

std::string Lib::version() const {
    const char *v = sf_version_string();
    return v ? v : "";
}

std::vector<int32_t> Lib::available_majors() const {
    // Stays 0 if the command does not fill it in, which gives an empty list.
    int count = 0;
    sf_command(nullptr, kGetFormatMajorCount, &count, sizeof count);
    std::vector<int32_t> found;
    for (int i = 0; i < count; ++i) {
        // The index i is passed in the format field, and the call overwrites it with the code. An
        // index that libsndfile refuses is skipped, so the result can be shorter than count.
        SfFormatInfo f{i, nullptr, nullptr};
        if (sf_command(nullptr, kGetFormatMajor, &f, sizeof f) == 0)
            found.push_back(f.format & kTypeMask);
    }
    return found;
}

bool Lib::format_ok(int32_t format) const {
    SfInfo info;
    info.format = format;
    // sf_format_check refuses a channel count below 1. A yes therefore speaks for mono;
    // probe_write tests a given rate and channel count by really opening a file.
    info.channels = 1;
    return sf_format_check(&info) != 0;
}

std::string Lib::probe_write(int32_t format, int32_t rate, int32_t channels) const {
    // Declared before the Handle so that it outlives it: the file is closed into this buffer on
    // return.
    MemoryFile memory;
    SfInfo info;
    info.format = format;
    info.samplerate = rate;
    info.channels = channels;
    Handle file{*this, sf_open_virtual(MemoryFile::io(), kWrite, &info, &memory)};
    if (file.h)
        return "";
    int code = 0;
    std::string text = open_error(*this, &code);
    // Drops trailing full stops from libsndfile's text. If nothing remains, "refused" stands in,
    // so a refusal always carries some words.
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text.empty() ? "refused" : text;
}

SoundFile::SoundFile(const Lib &lib, void *handle, SfInfo info, std::string path, bool writing, int stamped)
    : lib_(lib), handle_(handle), info_(info), path_(std::move(path)), writing_(writing), stamped_(stamped) {}

// An error from sf_close is dropped here, as a destructor must not throw. A writer who needs to
// know that the file was completed calls close() first, after which nothing is left to do here.
SoundFile::~SoundFile() {
    if (handle_)
        lib_.sf_close(handle_);
    finish_stamp();
}

// Must run after sf_close, because libsndfile can still rewrite the header while closing and would
// put the stamp back. Setting the descriptor to -1 makes a second call, from the destructor after
// close(), do nothing.
void SoundFile::finish_stamp() {
    if (stamped_ < 0)
        return;
    clear_peak_time(stamped_);
    platform::close_file(stamped_);
    stamped_ = -1;
}

std::unique_ptr<SoundFile> SoundFile::open_read(const std::string &path, const SfInfo *raw) {
    const Lib &lib = Lib::get();
    // For a file with a header, libsndfile fills this in. A headerless one needs format, rate and
    // channels from raw, which is copied so that the caller's struct is not changed by the open.
    SfInfo info;
    if (raw)
        info = *raw;
    void *h = lib.sf_open(path.c_str(), kRead, &info);
    if (!h) {
        int code = 0;
        const std::string text = open_error(lib, &code);
        throw FileError("Error opening '" + path + "': " + text, code, text);
    }
    return std::unique_ptr<SoundFile>(new SoundFile(lib, h, info, path, false, -1));
}

std::unique_ptr<SoundFile> SoundFile::open_write(const std::string &path, int32_t format, int32_t rate,
                                                 int32_t channels, bool exclusive) {
    const Lib &lib = Lib::get();
    // A file whose header gets a time stamp is opened for reading too, to clear it once closed.
    const platform::OutputFile file = platform::open_output(path, exclusive, stamps_peak_chunk(format));
    if (file.fd < 0) {
        const std::string text = std::strerror(file.error);
        // The system's error number is passed negated to keep it apart from libsndfile's codes,
        // which are positive: ENOENT, 2, arrives as -2.
        throw FileError("Error opening '" + path + "': " + text, -file.error, text);
    }
    const int fd = file.fd, stamped = file.reread;
    SfInfo info;
    info.format = format;
    info.samplerate = rate;
    info.channels = channels;
    // The final 1 hands fd over: sf_close closes it too. From here on the SoundFile keeps only the
    // second descriptor, stamped, for itself.
    void *h = lib.sf_open_fd(fd, kWrite, &info, 1);
    if (!h) {
        platform::close_file(fd);
        if (stamped >= 0)
            platform::close_file(stamped);
        if (exclusive)
            platform::remove_file(path); // made by this call: nothing of the caller's is lost
        int code = 0;
        const std::string text = open_error(lib, &code);
        throw FileError("Error opening '" + path + "': " + text, code, text);
    }
    // Makes float samples beyond full scale saturate instead of wrapping round when they are
    // stored as integers. memory_file sets the same, so that the probes test what real writes do.
    lib.sf_command(h, kSetClipping, nullptr, kTrue);
    return std::unique_ptr<SoundFile>(new SoundFile(lib, h, info, path, true, stamped));
}

// Turns an error pending on the handle into a FileError; doing is put in front of the path in the
// message. The handle must still be open.
void SoundFile::check(const char *doing) {
    const int code = lib_.sf_error(handle_);
    if (code != 0) {
        const char *text = lib_.sf_strerror(handle_);
        const std::string detail = text ? text : "unknown error";
        throw FileError(std::string("Error ") + doing + " '" + path_ + "': " + detail, code, detail);
    }
}

int64_t SoundFile::read(Sample type, void *rows, int64_t frames) {
    if (!handle_)
        throw FileError("I/O operation on closed file " + path_, -1, "closed");
    // Bytes in one frame of interleaved samples: stereo Int16 has 2 * 2 = 4, so after 100 frames
    // the next go 400 bytes into rows.
    const std::size_t row = render::sample_bytes(type) * static_cast<std::size_t>(info_.channels);
    int64_t done = 0;
    // Goes on after a short read, so a result below frames means that the data ended. An error
    // throws instead, even if some frames have already been stored in rows.
    while (done < frames) {
        void *at = static_cast<unsigned char *>(rows) + static_cast<std::size_t>(done) * row;
        int64_t n = 0;
        switch (type) {
        case Sample::Int16:
            n = lib_.sf_readf_short(handle_, static_cast<int16_t *>(at), frames - done);
            break;
        case Sample::Int32:
            n = lib_.sf_readf_int(handle_, static_cast<int32_t *>(at), frames - done);
            break;
        case Sample::Float32:
            n = lib_.sf_readf_float(handle_, static_cast<float *>(at), frames - done);
            break;
        case Sample::Float64:
            n = lib_.sf_readf_double(handle_, static_cast<double *>(at), frames - done);
            break;
        }
        check("reading");
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

void SoundFile::write(Sample type, const void *rows, int64_t frames) {
    if (!handle_)
        throw FileError("I/O operation on closed file " + path_, -1, "closed");
    if (frames <= 0)
        return;
    int64_t n = 0;
    switch (type) {
    case Sample::Int16:
        n = lib_.sf_writef_short(handle_, static_cast<const int16_t *>(rows), frames);
        break;
    case Sample::Int32:
        n = lib_.sf_writef_int(handle_, static_cast<const int32_t *>(rows), frames);
        break;
    case Sample::Float32:
        n = lib_.sf_writef_float(handle_, static_cast<const float *>(rows), frames);
        break;
    case Sample::Float64:
        n = lib_.sf_writef_double(handle_, static_cast<const double *>(rows), frames);
        break;
    }
    check("writing");
    // A short count with no error set is still a failure. written_ moves only after a complete
    // write, so it does not count the frames of one that failed.
    if (n != frames)
        throw FileError("Error writing '" + path_ + "': libsndfile wrote " + std::to_string(n) + " of " +
                            std::to_string(frames) + " frames",
                        -1, "System error.");
    written_ += n;
}

// Positions are in frames, not bytes or samples, and whence has the meanings of lseek. The result
// is the new position from the start.
int64_t SoundFile::seek(int64_t frames, int whence) {
    if (!handle_)
        throw FileError("I/O operation on closed file " + path_, -1, "closed");
    const int64_t at = lib_.sf_seek(handle_, frames, whence);
    check("seeking in");
    return at;
}

int64_t SoundFile::tell() {
    // Writing answers from the frame count kept by write(), without asking libsndfile. Reading
    // asks by moving 0 frames from the current position, which changes nothing.
    if (writing_)
        return written_;
    return info_.seekable ? seek(0, 1) : 0;
}

void SoundFile::close() {
    if (!handle_)
        return;
    void *h = handle_;
    // Cleared before anything can throw: after a failed close the object counts as closed, and the
    // destructor does not pass the same handle to sf_close again.
    handle_ = nullptr;
    const int code = lib_.sf_close(h);
    // Comes before the throw below, so the second descriptor is released even if closing failed.
    // The error text is then fetched by number, because the handle no longer exists.
    finish_stamp();
    if (code != 0) {
        const char *text = lib_.sf_error_number(code);
        const std::string detail = text ? text : "unknown error";
        throw FileError("Error closing '" + path_ + "': " + detail, code, detail);
    }
}

// ---------------------------------------------------------------- probes

namespace {

// Probes run in pieces of this many samples, which bounds the size of each memory file. It is
// even, so a full piece also divides into whole stereo frames in reads_agree.
constexpr std::size_t kProbePiece = 65536;
constexpr int32_t kProbeRate = 44100;

// Picks the libsndfile call for the sample type at compile time. The last branch takes float; a
// double pointer would not compile there.
template <class T> int64_t write_any(const Lib &lib, void *h, const T *v, int64_t n) {
    if constexpr (std::is_same_v<T, int16_t>)
        return lib.sf_writef_short(h, v, n);
    else if constexpr (std::is_same_v<T, int32_t>)
        return lib.sf_writef_int(h, v, n);
    else
        return lib.sf_writef_float(h, v, n);
}

template <class T> int64_t read_any(const Lib &lib, void *h, T *v, int64_t n) {
    if constexpr (std::is_same_v<T, int16_t>)
        return lib.sf_readf_short(h, v, n);
    else if constexpr (std::is_same_v<T, int32_t>)
        return lib.sf_readf_int(h, v, n);
    else
        return lib.sf_readf_float(h, v, n);
}

// A mono file of `format` in memory holding `n` samples; false when it cannot be made.
template <class T> bool memory_file(const Lib &lib, int32_t format, const T *v, std::size_t n, MemoryFile &m) {
    SfInfo info;
    info.format = format;
    info.samplerate = kProbeRate;
    info.channels = 1;
    Handle file{lib, lib.sf_open_virtual(MemoryFile::io(), kWrite, &info, &m)};
    if (!file.h)
        return false;
    lib.sf_command(file.h, kSetClipping, nullptr, kTrue);
    const bool all = write_any(lib, file.h, v, static_cast<int64_t>(n)) == static_cast<int64_t>(n);
    // Closed by hand to get the result, since the file is complete only once sf_close has finished
    // its header. The handle is then cleared to keep the destructor from closing it again.
    const int closed = lib.sf_close(file.h);
    file.h = nullptr;
    return all && closed == 0;
}

// Tests whether converting floats here and writing integers gives the same file, byte for byte, as
// handing libsndfile the floats. One difference in any piece, or a file that cannot be made,
// answers false, which leaves the caller on the float path.
template <class T> bool writes_agree(const Lib &lib, int32_t format, const std::vector<float> &probe) {
    std::vector<T> converted(kProbePiece);
    for (std::size_t first = 0; first < probe.size(); first += kProbePiece) {
        const std::size_t m = std::min(kProbePiece, probe.size() - first);
        const float *p = probe.data() + first;
        if constexpr (std::is_same_v<T, int16_t>)
            sample_io::to_int16(p, converted.data(), m);
        else
            sample_io::to_int32(p, converted.data(), m);
        // The block conversion must also agree with the one-sample conversion, since the two are
        // separate functions and a difference could depend on the place in the block.
        for (std::size_t i = 0; i < m; ++i) {
            const T one = std::is_same_v<T, int16_t> ? static_cast<T>(sample_io::to_int16(p[i]))
                                                     : static_cast<T>(sample_io::to_int32(p[i]));
            if (one != converted[i])
                return false;
        }
        MemoryFile from_float, from_native;
        if (!memory_file(lib, format, p, m, from_float) || !memory_file(lib, format, converted.data(), m, from_native))
            return false;
        // The size test keeps two equal files without their samples from passing: even 16-bit
        // samples need 2 bytes each, so 65536 samples need at least 131072 bytes.
        if (from_float.bytes != from_native.bytes || from_float.bytes.size() < m * 2)
            return false;
    }
    return true;
}

// Tests whether reading in the file's own type and converting here gives the same floats as
// reading doubles through libsndfile and narrowing them. It writes each piece to memory, reads it
// both ways and compares bits.
template <class T> bool reads_agree(const Lib &lib, int32_t format, const std::vector<T> &probe) {
    for (std::size_t first = 0; first < probe.size(); first += kProbePiece) {
        const std::size_t n = std::min(kProbePiece, probe.size() - first);
        MemoryFile m;
        if (!memory_file(lib, format, probe.data() + first, n, m))
            return false;
        // Writing left the position wherever the last write ended; reading has to start at the
        // header.
        m.at = 0;
        SfInfo info;
        // RAW has no header to read these from, so they are supplied as in open_read. The mask
        // removes subtype and endian bits before the comparison.
        if ((format & kTypeMask) == code_of(major_formats(), "RAW")) {
            info.format = format;
            info.samplerate = kProbeRate;
            info.channels = 1;
        }
        Handle file{lib, lib.sf_open_virtual(MemoryFile::io(), kRead, &info, &m)};
        if (!file.h)
            return false;
        std::vector<double> wide(n);
        std::vector<T> own(n);
        // The same samples are read twice from one handle, so the seek back to frame 0 must come
        // between the two reads.
        if (lib.sf_readf_double(file.h, wide.data(), static_cast<int64_t>(n)) != static_cast<int64_t>(n) ||
            lib.sf_seek(file.h, 0, 0) != 0 ||
            read_any(lib, file.h, own.data(), static_cast<int64_t>(n)) != static_cast<int64_t>(n))
            return false;
        // The samples have to come back unchanged first. Comparing memory, not values, tells -0.0
        // from 0.0 and lets equal NaN patterns match.
        if (std::memcmp(own.data(), probe.data() + first, n * sizeof(T)) != 0)
            return false;
        // The piece is split once as mono and once as if it were stereo, in case the two take
        // different routes. Sample 2f must turn up as left[f] and 2f + 1 as right[f]: samples 6
        // and 7 are left[3] and right[3].
        std::vector<float> mono(n), left(n / 2), right(n / 2);
        float *one[] = {mono.data()}, *two[] = {left.data(), right.data()};
        sample_io::deinterleave(own.data(), 1, one, n);
        sample_io::deinterleave(own.data(), 2, two, n / 2);
        for (std::size_t i = 0; i < n; ++i) {
            const float narrowed = static_cast<float>(wide[i]);
            if (std::memcmp(&narrowed, &mono[i], sizeof narrowed) != 0)
                return false;
        }
        for (std::size_t f = 0; f < n / 2; ++f)
            if (std::memcmp(&left[f], &mono[2 * f], sizeof(float)) != 0 ||
                std::memcmp(&right[f], &mono[2 * f + 1], sizeof(float)) != 0)
                return false;
    }
    return true;
}

std::mutex g_probe_lock;
// Kept apart because the same format can differ by direction: PCM_24 has an integer type for
// writing but is read as doubles.
std::map<int32_t, bool> g_reads, g_writes;

// The lock is not held while the probe runs, so a slow probe does not hold up lookups of other
// formats. Two threads may then probe one format at once; both store a result for the same key. If
// the probe throws, nothing is cached and the next call tries again.
template <class F> bool probed(std::map<int32_t, bool> &cache, int32_t format, F probe) {
    {
        std::lock_guard<std::mutex> hold(g_probe_lock);
        auto found = cache.find(format);
        if (found != cache.end())
            return found->second;
    }
    const bool exact = probe();
    std::lock_guard<std::mutex> hold(g_probe_lock);
    cache[format] = exact;
    return exact;
}

} // namespace

// Gives the type in which a subtype can be read without loss or widening. Others, PCM_24 among
// them, fall to Float64: 0x010002 gives Int16, 0x010003 gives Float64.
Sample native_read_type(int32_t format) {
    switch (format & kSubMask) {
    case 0x0002:
        return Sample::Int16;
    case 0x0004:
        return Sample::Int32;
    case 0x0006:
        return Sample::Float32;
    default:
        return Sample::Float64;
    }
}

Sample native_write_type(int32_t format) {
    switch (format & kSubMask) {
    case 0x0002:
        return Sample::Int16;
    // 24-bit samples travel in the upper bits of an int32, the scale libsndfile uses for its int
    // calls, so they share the type of PCM_32.
    case 0x0003:
    case 0x0004:
        return Sample::Int32;
    default:
        return Sample::Float32;
    }
}

bool native_read_exact(int32_t format) {
    const Sample type = native_read_type(format);
    // Float64 is already the general way to read, so there is no shortcut to prove and no probe is
    // run or cached.
    if (type == Sample::Float64)
        return false;
    return probed(g_reads, format, [&] {
        const Lib &lib = Lib::get();
        if (type == Sample::Int16)
            return reads_agree(lib, format, sample_io::int16_read_probe());
        if (type == Sample::Int32)
            return reads_agree(lib, format, sample_io::int32_read_probe());
        return reads_agree(lib, format, sample_io::float_read_probe());
    });
}

bool native_write_exact(int32_t format) {
    const Sample type = native_write_type(format);
    // Float32 is the reference that writes_agree compares against, so only the integer types have
    // something to test.
    if (type == Sample::Float32)
        return false;
    return probed(g_writes, format, [&] {
        const Lib &lib = Lib::get();
        if (type == Sample::Int16)
            return writes_agree<int16_t>(lib, format, sample_io::int16_write_probe());
        return writes_agree<int32_t>(lib, format, sample_io::int32_write_probe());
    });
}

} // namespace orvo::audio
