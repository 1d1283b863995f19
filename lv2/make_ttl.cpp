// Writes the LV2 bundle's Turtle files (manifest.ttl, tessera.ttl, presets.ttl) into a folder:
// the control ports from the patch layout table (names, ranges, value names, curves), their
// defaults from the plugin's starting song, and one preset per library instrument, its patch
// bytes compiled from the instrument's song text. Run at build time, so the description
// cannot drift from the table or the library.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lv2/plugin_ports.h"
#include "song/image_codec.h"
#include "song/instrument_library.h"
#include "song/song_text.h"

namespace {

using namespace tessera;

// A Turtle string literal.
std::string quoted(const std::string& text) {
    // Each '"' or '\\' gets a backslash before it and every other character passes unchanged, so
    // a"b becomes "a\"b" with the surrounding quotes added.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The patch row of channel `channel` in the song compiled from `text`; empty on failure.
std::vector<std::uint8_t> compiledRow(const std::string& text, int channel) {
    // Compiles under the source name "lv2", and any compile error is printed to stderr. Channel
    // c's row starts kPatchOffset + c × kPatchBytes bytes into the image, so channel 1's row
    // follows one whole row after the patch offset.
    std::vector<std::uint8_t> compiled;
    std::string error;
    if (!compileSongText(text, "lv2", compiled, error)) {
        std::cerr << "make_ttl: " << error << "\n";
        return {};
    }
    const std::uint8_t* row = compiled.data() + image::kPatchOffset + std::size_t(channel) * kPatchBytes;
    return {row, row + kPatchBytes};
}

// A port's label: the byte's name with spaces, capitalised ("amp-delay" -> "Amp delay").
std::string label(int byte) {
    // Only the first character is capitalised, and only when it is a lowercase ASCII letter. A
    // name that starts with a digit or is empty keeps its first character.
    std::string name = patch::kLayout[byte].name;
    for (char& c : name)
        if (c == '-') c = ' ';
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = char(name[0] - 'a' + 'A');
    return name;
}

// Spare bytes get a fixed note. Every other byte gets its meaning and its curve's formula, and
// signed bytes add that the formula reads the signed value.
std::string portComment(int byte) {
    const patch::ByteInfo& info = patch::kLayout[byte];
    if (info.kind == patch::Kind::Spare) return "spare patch byte, read by nothing";
    std::string comment = std::string(info.meaning) + "; " + patch::curveInfo(info.curve).formula;
    if (info.kind == patch::Kind::Signed) comment += " (the byte's signed reading)";
    return comment;
}

// Writes one control port as a blank node with no trailing separator; the caller adds " ," or "
// .". Byte b becomes port kFirstPatchPort + b, and its range comes from the same functions the
// plugin clamps with: -129..126 for signed bytes, 0..255 otherwise.
void writePort(std::ostream& out, int byte, int defaultValue) {
    const patch::ByteInfo& info = patch::kLayout[byte];
    out << "    [\n"
        << "        a lv2:InputPort , lv2:ControlPort ;\n"
        << "        lv2:index " << lv2::kFirstPatchPort + byte << " ;\n"
        << "        lv2:symbol " << quoted(lv2::portSymbol(byte)) << " ;\n"
        << "        lv2:name " << quoted(label(byte)) << " ;\n"
        << "        rdfs:comment " << quoted(portComment(byte)) << " ;\n"
        << "        lv2:default " << defaultValue << " ;\n"
        << "        lv2:minimum " << lv2::portMinimum(byte) << " ;\n"
        << "        lv2:maximum " << lv2::portMaximum(byte) << " ;\n"
        << "        lv2:portProperty lv2:integer";
    // Spare bytes and bytes that rebuild the wavetables are both flagged expensive. Only spare
    // bytes are also kept out of automation.
    if (info.kind == patch::Kind::Spare) out << " , pprops:notAutomatic , pprops:expensive";
    if (patch::buildsWavetables(byte)) out << " , pprops:expensive";
    out << " ;\n";
    // Units are stated only for the octave and semitone curves; other curves carry their meaning
    // in the comment alone.
    if (info.curve == patch::Curve::Octaves) out << "        units:unit units:oct ;\n";
    if (info.curve == patch::Curve::Semitones) out << "        units:unit units:semitone12TET ;\n";
    for (const patch::ValueName& named : info.values) {
        out << "        lv2:scalePoint [ rdfs:label " << quoted(named.name) << " ; rdf:value "
            << int(named.value) << " ] ;\n";
    }
    out << "    ]";
}

// Every one of the three files begins with this same prefix block, so any prefix used anywhere
// must be declared here.
const char* kPrefixes =
    "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
    "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n";

// Binary mode keeps the text byte for byte. The stream is checked after close(), so a failed final
// flush still counts as a failed write.
bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) std::cerr << "make_ttl: cannot write " << path << "\n";
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_ttl BUNDLE_FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    // The plugin's URN, wrapped in angle brackets so it reads as a Turtle IRI wherever it is used.
    const std::string plugin = std::string("<") + lv2::kPluginUri + ">";

    // The manifest names the plugin's binary and points to tessera.ttl. The loop below appends one
    // preset entry per library instrument.
    std::ostringstream manifest;
    manifest << kPrefixes << plugin << "\n    a lv2:Plugin , lv2:InstrumentPlugin ;\n"
             << "    lv2:binary <" << lv2::kBinary << "> ;\n    rdfs:seeAlso <tessera.ttl> .\n";

    // Port defaults come from the row of channel kPortChannel in the plugin's starting song. If
    // that song fails to compile, the program exits with 1 before any file is written.
    const std::vector<std::uint8_t> defaults = compiledRow(lv2::defaultSongText(), lv2::kPortChannel);
    if (defaults.empty()) return 1;

    // Lists the MIDI input and the two audio outputs first, then one control port per patch byte,
    // matching the port indices the plugin connects.
    std::ostringstream description;
    description << kPrefixes << plugin << "\n"
                << "    a lv2:Plugin , lv2:InstrumentPlugin , doap:Project ;\n"
                << "    doap:name \"Tessera\" ;\n"
                << "    doap:license <http://usefulinc.com/doap/licenses/unknown> ;\n"
                << "    doap:maintainer [ foaf:name \"Tessera maintainers\" ] ;\n"
                << "    rdfs:comment "
                << quoted(
                       "Tessera's synthesizer as an instrument: MIDI channel n plays song channel n of the "
                       "song held in the plugin's state; the control ports are the patch bytes of channel "
                       "1. Notes take effect at the next 64-sample block of the engine.")
                << " ;\n"
                << "    lv2:requiredFeature urid:map ;\n"
                << "    lv2:optionalFeature lv2:hardRTCapable , work:schedule ;\n"
                << "    lv2:extensionData state:interface , work:interface ;\n"
                << "    lv2:port [\n"
                << "        a lv2:InputPort , atom:AtomPort ;\n"
                << "        atom:bufferType atom:Sequence ;\n"
                << "        atom:supports midi:MidiEvent ;\n"
                << "        lv2:designation lv2:control ;\n"
                << "        lv2:index " << lv2::kMidiPort << " ;\n"
                << "        lv2:symbol \"midi_in\" ;\n"
                << "        lv2:name \"MIDI in\"\n"
                << "    ] , [\n"
                << "        a lv2:OutputPort , lv2:AudioPort ;\n"
                << "        lv2:index " << lv2::kLeftPort << " ;\n"
                << "        lv2:symbol \"out_left\" ;\n"
                << "        lv2:name \"Left\"\n"
                << "    ] , [\n"
                << "        a lv2:OutputPort , lv2:AudioPort ;\n"
                << "        lv2:index " << lv2::kRightPort << " ;\n"
                << "        lv2:symbol \"out_right\" ;\n"
                << "        lv2:name \"Right\"\n"
                << "    ] ,\n";
    for (int byte = 0; byte < kPatchBytes; ++byte) {
        // The default goes through portValueOf, so a signed byte's default is its signed reading,
        // inside the range writePort declares.
        writePort(description, byte, lv2::portValueOf(byte, defaults[std::size_t(byte)]));
        // A comma separates ports, and a full stop after the last port ends the whole plugin
        // statement.
        description << (byte + 1 < kPatchBytes ? " ,\n" : " .\n");
    }

    std::ostringstream presets;
    presets << kPrefixes;
    // Each library instrument gets a manifest entry pointing to presets.ttl and a full preset
    // there. Both use the same URI, kPresetPrefix followed by the instrument's name.
    for (const LibraryInstrument& instrument : instrumentLibrary()) {
        const std::string uri = std::string("<") + lv2::kPresetPrefix + instrument.name + ">";
        manifest << "\n"
                 << uri << "\n    a pset:Preset ;\n    lv2:appliesTo " << plugin
                 << " ;\n    rdfs:seeAlso <presets.ttl> .\n";
        // The preset's bytes come from compiling a one-instrument song. For an instrument named
        // grand-piano the text is "instrument 1 use grand-piano end".
        const std::string text = std::string("instrument ") + std::to_string(lv2::kPortChannel) + " use " +
                                 instrument.name + " end\n";
        const std::vector<std::uint8_t> row = compiledRow(text, lv2::kPortChannel);
        // Any instrument that fails to compile stops the run before anything is written, so the
        // files are never produced from a partial library.
        if (row.empty()) return 1;
        presets << "\n"
                << uri << "\n    a pset:Preset ;\n    lv2:appliesTo " << plugin << " ;\n"
                << "    rdfs:label " << quoted(instrument.name) << " ;\n"
                << "    rdfs:comment " << quoted(std::string(instrument.family) + ": " + instrument.comment)
                << " ;\n    lv2:port";
        // Every preset lists a value for all patch bytes, so applying it sets every control port.
        for (int byte = 0; byte < kPatchBytes; ++byte) {
            // Decimal values: hosts hand a preset's values to the ports as floats.
            presets << " [\n        lv2:symbol " << quoted(lv2::portSymbol(byte)) << " ;\n        pset:value "
                    << lv2::portValueOf(byte, row[std::size_t(byte)]) << ".0\n    ]"
                    << (byte + 1 < kPatchBytes ? " ," : " .\n");
        }
    }

    // Files are written in this order, and the first failure stops the remaining writes; files
    // written earlier stay on disk.
    if (!writeFile(folder + "/manifest.ttl", manifest.str())) return 1;
    if (!writeFile(folder + "/tessera.ttl", description.str())) return 1;
    if (!writeFile(folder + "/presets.ttl", presets.str())) return 1;
    // Exit codes: 0 on success, 1 on a compile or write failure, 2 on wrong usage.
    return 0;
}
