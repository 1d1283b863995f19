/* Tessera: a deterministic block-based software synthesizer and song player, as a C library.
 *
 * Usable from C99 and C++. Link with `pkg-config --cflags --libs tessera`, or in CMake with
 * `find_package(Tessera)` and the target `Tessera::tessera` (shared) or
 * `Tessera::tessera_static`.
 *
 * The sound
 *   48000 frames per second by default (tessera_set_sample_rate picks another output rate),
 *   two channels (left, right). A frame is one left and one right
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
 *   largest song) and allocates only in tessera_create, tessera_set_threads, tessera_set_sample_rate,
 *   the tessera_load functions, tessera_rewind, tessera_seek_frames and the length functions;
 *   rendering, the position and live control (but for waveform parameters) never allocate, so
 *   they may run on a real-time audio thread.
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

/* The library's version as numbers, for compile-time checks; tessera_version_number() tells
 * the version of the library a program runs with. */
#define TESSERA_VERSION_MAJOR 0
#define TESSERA_VERSION_MINOR 1
#define TESSERA_VERSION_PATCH 0

/* Frames per second the engine computes at, and of every rendered stream unless
 * tessera_set_sample_rate says otherwise. */
#define TESSERA_SAMPLE_RATE 48000
/* The output rates tessera_set_sample_rate takes. */
#define TESSERA_MIN_SAMPLE_RATE 8000
#define TESSERA_MAX_SAMPLE_RATE 192000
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

/* The same as one number: major * 10000 + minor * 100 + patch (0.1.0 is 100). Any thread. */
TESSERA_API int tessera_version_number(void);

/* Builds an engine. It holds no song: it renders silence until a song is loaded, and the
 * live controls below do nothing until then. Returns NULL when the
 * memory cannot be had. The caller owns the engine and frees it with tessera_destroy. */
TESSERA_API tessera_engine* tessera_create(void);

/* Frees an engine and everything it holds. NULL is ignored. The engine must not be in use
 * in another thread, and must not be used afterwards. */
TESSERA_API void tessera_destroy(tessera_engine* engine);

/* Loads a song from memory: a song image, song text (UTF-8, a byte-order mark is skipped) or
 * a Standard MIDI File (format 0 or 1, imported as `tessera-song import` does; what the import
 * left out is told by tessera_load_warnings), told apart by their contents the way the tools tell files
 * apart. The bytes are copied; the caller keeps ownership of `data`. On success the engine is rebuilt and
 * stands at the start of the new song: the next frames rendered are the song's first, exactly as after
 * tessera_create and a first load. On failure the engine is left as it was (song and position) and
 * tessera_last_error() tells what was wrong, naming the song "<memory>" (for song text with its line and
 * column). Returns TESSERA_OK, TESSERA_ERROR_ARGUMENT (engine or data NULL), TESSERA_ERROR_INVALID or
 * TESSERA_ERROR_MEMORY. Text without a song (empty, or only blanks and comments) loads as the empty song,
 * which is silence. Takes about as long as the player's load (tenths of a second: the channels' wavetables
 * are built here). */
TESSERA_API int tessera_load(tessera_engine* engine, const void* data, size_t size);

/* Loads a song file (a song image, song text or MIDI file) as tessera_load does; messages name the
 * file as given. `path` is a NUL-terminated file name, read once and not kept; a file of more
 * than 64 MiB (no song comes near it) is not read whole but refused as unreadable. Returns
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

/* What the last successful load's MIDI import left out or changed, and the song text's warnings
 * (a value beyond what its byte means, notes routed to no channel), one warning a line (each
 * ending in a line end); the empty string when there are none, for an image, the built-in song
 * or a NULL engine. The string belongs to the engine and stays valid until the next load. */
TESSERA_API const char* tessera_load_warnings(const tessera_engine* engine);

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

/* The same frames as floats at unit scale: 1.0 is the 16-bit full scale, that is the float mix
 * times TESSERA_OUTPUT_SCALE / 32768. Values beyond +-1.0 are passed on as they are (never
 * wrapped or clipped): clip them if your output needs it. Shares the position with the other
 * render calls. A NULL engine or buffer does nothing. Never allocates. */
TESSERA_API void tessera_render_f32_unit(tessera_engine* engine, float* interleaved, size_t frames);

/* Past the song's end (see tessera_length_frames) every render call gives silence, so a host
 * that loops may simply go on rendering, or seek to 0 to start over. */

/* The frames from the song's start to the point where the tools stop by default: 2 seconds
 * into the silence that follows the song's last event (at most one hour after that event,
 * for a song that never falls silent), in output frames. 0 for an engine without a song; -1
 * for a NULL engine or when memory for the measurement could not be had. Once the engine's
 * own render has passed the end the answer is at hand. Otherwise the first call after a load
 * measures it: a second engine renders the song to its end on a thread of its own, on every
 * core (about as long as rendering the song there), while the caller waits; the answer is kept
 * and later calls return it at once. Does not move the engine's position. */
TESSERA_API int64_t tessera_length_frames(const tessera_engine* engine);

/* The same without waiting: the length when it is known, else -1 after starting the
 * measurement in the background (once per load); ask again later. 0 without a song. */
TESSERA_API int64_t tessera_length_frames_if_known(const tessera_engine* engine);

/* Output frames rendered since the last load, rewind or seek target: where the next frame
 * rendered stands in the song. -1 for a NULL engine. Never allocates. */
TESSERA_API int64_t tessera_position_frames(const tessera_engine* engine);

/* Moves to output frame `frame` of the song: afterwards the engine renders exactly the frames
 * an uninterrupted render from the load gives from that frame on, bit for bit, whatever the
 * thread count (at another output rate than 48000 the resampler starts afresh there). Forward
 * it renders on silently from where it stands (on every thread tessera_set_threads gave it);
 * backward it goes back to the start as tessera_rewind does and renders on from there. Past
 * the song's end it stands in silence. Live notes played before are forgotten by a backward
 * seek. Allocates. Returns TESSERA_OK, TESSERA_ERROR_ARGUMENT (engine NULL or a negative frame)
 * or TESSERA_ERROR_MEMORY. */
TESSERA_API int tessera_seek_frames(tessera_engine* engine, int64_t frame);

/* Nonzero once the position has reached the song's end (as tessera_length_frames counts it)
 * and the engine knows it: the render that crosses the end finds it. An engine without a song
 * is at its end. 0 for a NULL engine. Never allocates. */
TESSERA_API int tessera_at_end(const tessera_engine* engine);

/* Sets the output rate, 8000 to 192000 frames per second (default 48000). The engine computes
 * at 48000 and converts with a high-quality resampler (libsoxr); at 48000 the frames are the
 * engine's own. The rate counts for the render calls and for every position, seek and length
 * in frames. The engine goes back to the start of its song. Allocates. Returns TESSERA_OK,
 * TESSERA_ERROR_ARGUMENT (engine NULL, or a rate out of range) or TESSERA_ERROR_MEMORY. */
TESSERA_API int tessera_set_sample_rate(tessera_engine* engine, int rate);

/* The output rate in frames per second; -1 for a NULL engine. */
TESSERA_API int tessera_sample_rate(const tessera_engine* engine);

/* Renders each 64-frame block's channels on `threads` threads, the calling one among them:
 * 1, the default, renders on the calling thread alone; 0 takes one thread per core and hands
 * each block to them only while that is quicker than the calling thread alone, as the blocks'
 * measured costs show (a light song or a busy machine: one thread); values above 256 count as
 * 256. Every count gives the same frames, bit for bit, and the engine keeps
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
 * (0 to 255), as a parameter event of the song does, from the next block on; the song text
 * format's documentation names each index. The parameters read together (octave, semitone
 * and fine; the four gate parameters) combine the value with the channel's parameters as set
 * by these calls (a song's own events combine it with the parameters as loaded, and leave the
 * gate steps as loaded). A waveform or spectral parameter
 * (the bytes the wavetables are built from) also rebuilds the channel's wavetables from the
 * new value, which takes milliseconds: avoid it on a real-time thread. (A song's own
 * parameter events change the waveform kind but leave the tables as loaded.) Arguments out of
 * range, a NULL engine or an engine without a song do nothing. */
TESSERA_API void tessera_set_param(tessera_engine* engine, int channel, int index, int value);

/* Bends every voice of a channel, sounding or still to come, by `semitones` (0: none;
 * fractions allowed) from the next block on, as a song's bend events do. Up to 256 semitones
 * either way; beyond that, a value that is not finite, a channel out of range, a NULL engine
 * or an engine without a song do nothing. A rewind or a load goes back to the song's own
 * bend. Never allocates. */
TESSERA_API void tessera_set_pitch_bend(tessera_engine* engine, int channel, double semitones);

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_TESSERA_H */
