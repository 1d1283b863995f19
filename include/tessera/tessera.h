/* Tessera: a deterministic block-based software synthesizer and song player, as a C library.
 *
 * Usable from C99 and C++. Link with `pkg-config --cflags --libs tessera`, or in CMake with
 * `find_package(Tessera)` and the target `Tessera::tessera` (shared) or
 * `Tessera::tessera_static`.
 *
 * The sound
 *   48000 frames per second, two channels (left, right). A frame is one left and one right
 *   sample; interleaved buffers hold left first: L0 R0 L1 R1 ... A buffer of `frames` frames
 *   holds 2 * frames values. The engine renders in blocks of 64 frames; requests of any size
 *   give the same frames as any other split of the same stream.
 *
 * Determinism
 *   A song gives the same frames, bit for bit, on every run, on every x86-64 machine, in any
 *   number of engines and threads: the frames after a load are those the player sends to the
 *   sound device for that song from its start.
 *
 * Engines and threads
 *   Any number of engines may live in one process; they share nothing. One engine must be
 *   used by one thread at a time: calls on the same engine must not overlap (guard it with
 *   your own lock if, say, an audio callback renders while another thread plays notes). Calls
 *   on different engines may run at the same time in different threads. tessera_version() may
 *   be called from any thread at any time. An engine may also render on helper threads of its
 *   own (tessera_set_threads), with the same frames.
 *
 * Errors
 *   Functions that can fail return 0 on success or one of the negative TESSERA_ERROR_ codes,
 *   and keep a one-line message for tessera_last_error(). Functions without a result never
 *   fail: given bad arguments (NULL, a channel or value out of range) they do nothing. No
 *   function aborts the process or throws.
 *
 * Memory
 *   An engine holds about 180 MB (its tables, delay lines and event lists are sized for the
 *   largest song) and allocates only in tessera_create, tessera_set_threads and the tessera_load
 *   functions (and once in tessera_length_frames); rendering and live control never allocate, so they may run
 * on a real-time audio thread.
 */
#ifndef TESSERA_TESSERA_H
#define TESSERA_TESSERA_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TESSERA_API __attribute__((visibility("default")))
#else
#define TESSERA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Frames per second of every rendered stream. */
#define TESSERA_SAMPLE_RATE 48000
/* Instrument channels of an engine, numbered 0 to TESSERA_CHANNELS - 1. */
#define TESSERA_CHANNELS 24
/* Patch parameters of a channel, numbered 0 to TESSERA_PATCH_PARAMS - 1. */
#define TESSERA_PATCH_PARAMS 62
/* The 16-bit output scale: a float mix sample of 1.0 becomes the 16-bit value 12000. */
#define TESSERA_OUTPUT_SCALE 12000

/* Results of the functions that can fail. */
enum tessera_result {
    TESSERA_OK = 0,
    TESSERA_ERROR_ARGUMENT = -1, /* a NULL engine, data or path */
    TESSERA_ERROR_READ = -2,     /* the file could not be read: missing, a folder, a read error */
    TESSERA_ERROR_INVALID = -3,  /* the bytes are no valid song image, song text or MIDI file */
    TESSERA_ERROR_MEMORY = -4    /* memory could not be had */
};

/* An engine: one synthesizer with its loaded song and its position in it. Opaque. */
typedef struct tessera_engine tessera_engine;

/* The library's version, for example "0.1.0". A static string; never NULL. Any thread. */
TESSERA_API const char* tessera_version(void);

/* Builds an engine. It holds no song: it renders silence until a song is loaded, and the
 * live controls below do nothing until then. Returns NULL when the
 * memory cannot be had. The caller owns the engine and frees it with tessera_destroy. */
TESSERA_API tessera_engine* tessera_create(void);

/* Frees an engine and everything it holds. NULL is ignored. The engine must not be in use
 * in another thread, and must not be used afterwards. */
TESSERA_API void tessera_destroy(tessera_engine* engine);

/* Loads a song from memory: a song image, song text (UTF-8, a byte-order mark is skipped) or
 * a Standard MIDI File (format 0 or 1, imported as `tessera-song import` does; import
 * warnings are dropped), told apart by their contents the way the tools tell files apart. The bytes are
 * copied; the caller keeps ownership of `data`. On success the engine is rebuilt and stands at the start of
 * the new song: the next frames rendered are the song's first, exactly as after tessera_create and a first
 * load. On failure the engine is left as it was (song and position) and tessera_last_error() tells what was
 * wrong, naming the song "<memory>" (for song text with its line and column). Returns TESSERA_OK,
 * TESSERA_ERROR_ARGUMENT (engine or data NULL), TESSERA_ERROR_INVALID or TESSERA_ERROR_MEMORY. Text without a
 * song (empty, or only blanks and comments) loads as the empty song, which is silence. Takes about as long as
 * the player's load (tenths of a second: the channels' wavetables are built here). */
TESSERA_API int tessera_load(tessera_engine* engine, const void* data, size_t size);

/* Loads a song file (a song image, song text or MIDI file) as tessera_load does; messages name the
 * file as given. `path` is a NUL-terminated file name, read once and not kept. Returns
 * TESSERA_OK, TESSERA_ERROR_ARGUMENT (engine or path NULL), TESSERA_ERROR_READ,
 * TESSERA_ERROR_INVALID or TESSERA_ERROR_MEMORY; on failure the engine is left as it was. */
TESSERA_API int tessera_load_file(tessera_engine* engine, const char* path);

/* Loads the song built into the library, the one the player plays without a song file.
 * Returns TESSERA_OK, TESSERA_ERROR_ARGUMENT (engine NULL) or TESSERA_ERROR_MEMORY. */
TESSERA_API int tessera_load_builtin(tessera_engine* engine);

/* The message of the last failed call on this engine, one line without a line end, as the
 * tools print it after their name: for example "song.txt:3:7: error: ...". The empty string
 * when the last load succeeded or nothing failed yet; a fixed message for a NULL engine.
 * The string belongs to the engine and stays valid until the next call on it. */
TESSERA_API const char* tessera_last_error(const tessera_engine* engine);

/* Renders the next `frames` frames into `interleaved` (2 * frames values, left first): the
 * 16-bit values the player sends to the sound device, that is the float mix times
 * TESSERA_OUTPUT_SCALE truncated toward zero and wrapped to 16 bits as the player does. A
 * NULL engine or buffer does nothing. Never allocates. */
TESSERA_API void tessera_render_s16(tessera_engine* engine, int16_t* interleaved, size_t frames);

/* Renders the next `frames` frames into `interleaved` (2 * frames values, left first) as the
 * engine's float mix, the samples the 16-bit values are made from: at the same position,
 * tessera_render_s16 would give each of them times TESSERA_OUTPUT_SCALE, truncated toward
 * zero and wrapped to 16 bits. A full-scale 16-bit sample (32767) is a float of about 2.73;
 * the floats are not clipped. Shares the position with tessera_render_s16: the two may be
 * mixed freely. A NULL engine or buffer does nothing. Never allocates. */
TESSERA_API void tessera_render_f32(tessera_engine* engine, float* interleaved, size_t frames);

/* The frames from the song's start to the point where the tools stop by default: 2 seconds
 * into the silence that follows the song's last event (at most one hour after that event,
 * for a song that never falls silent). 0 for an engine without a song; -1 for a NULL engine
 * or when memory for the measurement could not be had. The first call after a load renders
 * the song to its end in a second engine (it takes about as long as rendering the song) and
 * keeps the answer; later calls return it at once. Does not move the engine's position. */
TESSERA_API int64_t tessera_length_frames(const tessera_engine* engine);

/* Renders each 64-frame block's channels on `threads` threads, the calling one among them:
 * 1, the default, renders on the calling thread alone; 0 takes one thread per core; values
 * above 256 count as 256. Every count gives the same frames, bit for bit, and the engine keeps
 * its place in the song. The helper threads start here (the call allocates: not on a
 * real-time thread), take on the scheduling of the thread that renders, sleep between render
 * calls, and end with the engine or a later call with 1. Returns TESSERA_OK,
 * TESSERA_ERROR_ARGUMENT (engine NULL, or threads below 0) or TESSERA_ERROR_MEMORY (the
 * threads could not be started; the engine renders on the calling thread alone). */
TESSERA_API int tessera_set_threads(tessera_engine* engine, int threads);

/* Goes back to the start of the loaded song: the next frames rendered are the song's first,
 * bit for bit, whatever was played live before. It rebuilds the engine as a load does and
 * takes as long. Silence stays silence for an engine without a song. A NULL engine is
 * ignored. */
TESSERA_API void tessera_rewind(tessera_engine* engine);

/* Live control for interactive use. Each call takes effect from the next 64-frame block
 * rendered (a latency of at most 64 frames), before the song's own events of that block; it
 * changes nothing in the block under way. Before a song is loaded it does nothing.
 * `channel` is 0 to TESSERA_CHANNELS - 1 (the song's notes reach channels 1 to 23; channel 0
 * plays only notes started here). `note` is 0 to 255, in semitones above C1 (32.7032 Hz;
 * note 45 is A4 at 440 Hz). `velocity` is 0 to 255, 128 being full level. Arguments out of
 * range or a NULL engine do nothing. Never allocates. */
TESSERA_API void tessera_note_on(tessera_engine* engine, int channel, int note, int velocity);

/* Releases a note started on a channel, by the song or by tessera_note_on. Arguments out
 * of range, a note not sounding or a NULL engine do nothing. */
TESSERA_API void tessera_note_off(tessera_engine* engine, int channel, int note);

/* Sets patch parameter `index` (0 to TESSERA_PATCH_PARAMS - 1) of a channel to `value`
 * (0 to 255), exactly as a parameter event of the song does, from the next block on; the
 * song text format's documentation names each index. A waveform parameter rebuilds the
 * channel's wavetables, which takes time: avoid it on a real-time thread. Arguments out of
 * range, a NULL engine or an engine without a song do nothing. */
TESSERA_API void tessera_set_param(tessera_engine* engine, int channel, int index, int value);

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_TESSERA_H */
