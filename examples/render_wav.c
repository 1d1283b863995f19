/* Renders a song file to a WAV file through Tessera's C interface: 48 kHz, 16-bit stereo,
 * the values the player sends to the sound device, up to where the tools stop by default
 * (2 s into the final silence).
 *
 *   render_wav SONG OUT.wav      SONG: a song text or song image file; "-" for the built-in song
 *
 * Build against an installed Tessera:
 *   cc -std=c99 render_wav.c $(pkg-config --cflags --libs tessera) -o render_wav
 */
#include <stdio.h>
#include <string.h>

#include <tessera/tessera.h>

enum { kChunkFrames = 4800 };

/* Writes v as n little-endian bytes. */
static int put(FILE* out, unsigned long v, int n) {
    unsigned char bytes[4];
    int i;
    for (i = 0; i < n; ++i) bytes[i] = (unsigned char)(v >> (8 * i));
    return fwrite(bytes, 1, (size_t)n, out) == (size_t)n;
}

/* The 44-byte header of a 16-bit stereo PCM WAV file holding `frames` frames. */
static int writeHeader(FILE* out, unsigned long frames) {
    const unsigned long dataBytes = frames * 4;
    return fwrite("RIFF", 1, 4, out) == 4 && put(out, 36 + dataBytes, 4) &&
           fwrite("WAVEfmt ", 1, 8, out) == 8 && put(out, 16, 4) && put(out, 1, 2) /* PCM */ &&
           put(out, 2, 2) /* channels */ && put(out, TESSERA_SAMPLE_RATE, 4) &&
           put(out, TESSERA_SAMPLE_RATE * 4UL, 4) /* bytes per second */ &&
           put(out, 4, 2) /* bytes per frame */ && put(out, 16, 2) /* bits per sample */ &&
           fwrite("data", 1, 4, out) == 4 && put(out, dataBytes, 4);
}

int main(int argc, char** argv) {
    tessera_engine* engine;
    FILE* out;
    int16_t values[2 * kChunkFrames];
    unsigned char bytes[4 * kChunkFrames];
    int64_t length, done;
    int result;

    if (argc != 3) {
        fprintf(stderr, "usage: render_wav SONG OUT.wav   (SONG '-': the built-in song)\n");
        return 2;
    }
    engine = tessera_create();
    if (!engine) {
        fprintf(stderr, "render_wav: not enough memory for an engine\n");
        return 1;
    }
    result = strcmp(argv[1], "-") == 0 ? tessera_load_builtin(engine) : tessera_load_file(engine, argv[1]);
    if (result != TESSERA_OK) {
        fprintf(stderr, "render_wav: %s\n", tessera_last_error(engine));
        tessera_destroy(engine);
        return result == TESSERA_ERROR_INVALID ? 2 : 1;
    }
    length = tessera_length_frames(engine);
    if (length < 0 || length > 0x3FFFFFF0 / 4) {
        fprintf(stderr, "render_wav: the song is too long for a WAV file\n");
        tessera_destroy(engine);
        return 1;
    }

    out = fopen(argv[2], "wb");
    if (!out) {
        perror(argv[2]);
        tessera_destroy(engine);
        return 1;
    }
    result = writeHeader(out, (unsigned long)length);
    for (done = 0; result && done < length; done += kChunkFrames) {
        const size_t frames = (size_t)(length - done < kChunkFrames ? length - done : kChunkFrames);
        size_t i;
        tessera_render_s16(engine, values, frames);
        for (i = 0; i < 2 * frames; ++i) {
            bytes[2 * i] = (unsigned char)((uint16_t)values[i] & 0xFF);
            bytes[2 * i + 1] = (unsigned char)((uint16_t)values[i] >> 8);
        }
        result = fwrite(bytes, 1, 4 * frames, out) == 4 * frames;
    }
    tessera_destroy(engine);
    if (fclose(out) != 0 || !result) {
        fprintf(stderr, "render_wav: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
