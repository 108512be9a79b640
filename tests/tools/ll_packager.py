#!/usr/bin/env python3
"""A small low-latency packager for the tests and the demo.

It reads one fragmented MP4 stream as ffmpeg writes it (ftyp, moov, then a
moof/mdat pair per fragment; e.g. 0.5 s fragments inside 2 s GOPs) and keeps a
live directory as an LL-HLS and LL-DASH packager would:

  <name>init.m4s                    the initialisation segment (ftyp + moov)
  <name>00012p0.m4s ...             the parts of segment 12, one fragment each
  <name>00012.m4s                   segment 12, the byte concatenation of its parts
  <name>.m3u8                       the multivariant playlist (written once)
  <name>media.m3u8                  the LL-HLS media playlist, renamed into place
  <name>.mpd                        the LL-DASH manifest over the same segments

Every served name has one dot and a type the origin serves as a segment or a
playlist (m4s, m3u8, mpd); temporary names end in ".tmp" after the served
type, so no request matches them.

Parts and segments are written in place (created empty when they are next,
filled as the bytes come) or renamed into place when whole, chosen
separately. The LL-DASH manifest announces chunked availability only when
segments are written in place, since that is what lets a client read a
segment while it grows.

  ll_packager.py --out DIR [--source]           run ffmpeg's live test source
  ffmpeg ... -f mp4 pipe:1 | ll_packager.py --out DIR --input -

The box parser reads only what it needs: track ids, handlers, timescales and
trex defaults from the moov; from each moof, per track, the decode time, the
sample count, the summed duration and whether the first sample is a sync
sample.
"""

import argparse
import datetime
import os
import signal
import struct
import subprocess
import sys
import time

SAMPLE_IS_NON_SYNC = 0x00010000


class FormatError(ValueError):
    pass


# -- boxes -------------------------------------------------------------------

def iter_boxes(data, start=0, end=None):
    """Yields (type, payload_start, box_end) for each box in data[start:end].
    Accepts 32-bit sizes, the 64-bit form (size 1) and size 0 (to the end);
    raises FormatError for a size that does not fit."""
    end = len(data) if end is None else end
    pos = start
    while pos < end:
        if end - pos < 8:
            raise FormatError("truncated box header at %d" % pos)
        size, kind = struct.unpack_from(">I4s", data, pos)
        header = 8
        if size == 1:
            if end - pos < 16:
                raise FormatError("truncated large box header at %d" % pos)
            size = struct.unpack_from(">Q", data, pos + 8)[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            raise FormatError("box %r at %d has size %d past its parent" % (kind, pos, size))
        yield kind.decode("latin-1"), pos + header, pos + size
        pos += size


def find_box(data, path, start=0, end=None):
    """The (payload_start, end) of the first box along path, e.g. "mdia/hdlr"."""
    first, _, rest = path.partition("/")
    for kind, payload, box_end in iter_boxes(data, start, end):
        if kind == first:
            return (payload, box_end) if not rest else find_box(data, rest, payload, box_end)
    return None


def read_top_level_box(stream):
    """One whole top-level box from a byte stream: (type, bytes), or None at a
    clean end of stream. A box cut short by the end of the stream raises."""
    header = _read_exact(stream, 8, allow_eof=True)
    if header is None:
        return None
    size, kind = struct.unpack(">I4s", header)
    if size == 1:
        extra = _read_exact(stream, 8)
        header += extra
        size = struct.unpack(">Q", extra)[0]
    if size == 0:
        return kind.decode("latin-1"), header + stream.read()
    if size < len(header):
        raise FormatError("box %r with size %d" % (kind, size))
    return kind.decode("latin-1"), header + _read_exact(stream, size - len(header))


def _read_exact(stream, count, allow_eof=False):
    chunks = []
    left = count
    while left:
        chunk = stream.read(left)
        if not chunk:
            if allow_eof and left == count:
                return None
            raise FormatError("stream ended inside a box")
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


class Track:
    def __init__(self, track_id, handler, timescale):
        self.track_id = track_id
        self.handler = handler
        self.timescale = timescale
        self.default_duration = 0
        self.default_flags = 0
        self.codec = None


def parse_moov(moov):
    """Tracks by id from a moov box (with its header): handler, timescale,
    trex defaults and the RFC 6381 codec text of the first sample entry."""
    tracks = {}
    body = find_box(moov, "moov")
    if body is None:
        raise FormatError("no moov")
    for kind, payload, end in iter_boxes(moov, *body):
        if kind != "trak":
            continue
        tkhd = find_box(moov, "tkhd", payload, end)
        version = moov[tkhd[0]]
        track_id = struct.unpack_from(">I", moov, tkhd[0] + (20 if version == 1 else 12))[0]
        mdhd = find_box(moov, "mdia/mdhd", payload, end)
        version = moov[mdhd[0]]
        timescale = struct.unpack_from(">I", moov, mdhd[0] + (20 if version == 1 else 12))[0]
        hdlr = find_box(moov, "mdia/hdlr", payload, end)
        handler = moov[hdlr[0] + 8:hdlr[0] + 12].decode("latin-1")
        track = Track(track_id, handler, timescale)
        stsd = find_box(moov, "mdia/minf/stbl/stsd", payload, end)
        if stsd is not None:
            track.codec = _codec_text(moov, stsd[0] + 8, stsd[1])
        tracks[track_id] = track
    mvex = find_box(moov, "mvex", *body)
    if mvex is not None:
        for kind, payload, end in iter_boxes(moov, *mvex):
            if kind == "trex":
                track_id, _, duration, _, flags = struct.unpack_from(">5I", moov, payload + 4)
                if track_id in tracks:
                    tracks[track_id].default_duration = duration
                    tracks[track_id].default_flags = flags
    if not tracks:
        raise FormatError("moov without tracks")
    return tracks


def _codec_text(data, start, end):
    for kind, payload, box_end in iter_boxes(data, start, end):
        if kind in ("avc1", "avc3"):
            # Visual sample entry: 78 bytes before its child boxes.
            avcc = find_box(data, "avcC", payload + 78, box_end)
            if avcc is None:
                return kind
            profile, compat, level = data[avcc[0] + 1:avcc[0] + 4]
            return "%s.%02x%02x%02x" % (kind, profile, compat, level)
        if kind == "mp4a":
            return "mp4a.40.2"
        return kind
    return None


class Fragment:
    """What the packager needs of one moof: the decode start and duration of
    each track, and whether the main track's first sample is a sync sample."""

    def __init__(self):
        self.start = {}        # track id -> base media decode time
        self.duration = {}     # track id -> summed sample durations
        self.samples = {}      # track id -> sample count
        self.first_sync = {}   # track id -> first sample is a sync sample


def parse_moof(moof, tracks):
    """Reads the trafs of a moof box (with its header). Data offsets must be
    relative to the moof (ffmpeg's default_base_moof, or no base at all), so
    that the moof/mdat pair can be moved to a file of its own unchanged."""
    body = find_box(moof, "moof")
    if body is None:
        raise FormatError("no moof")
    fragment = Fragment()
    for kind, payload, end in iter_boxes(moof, *body):
        if kind != "traf":
            continue
        tfhd = find_box(moof, "tfhd", payload, end)
        flags = struct.unpack_from(">I", moof, tfhd[0])[0] & 0xFFFFFF
        track_id = struct.unpack_from(">I", moof, tfhd[0] + 4)[0]
        track = tracks.get(track_id)
        if track is None:
            raise FormatError("traf of unknown track %d" % track_id)
        pos = tfhd[0] + 8
        if flags & 0x000001:
            raise FormatError("tfhd with an absolute base data offset")
        if flags & 0x000002:
            pos += 4
        default_duration = track.default_duration
        default_flags = track.default_flags
        if flags & 0x000008:
            default_duration = struct.unpack_from(">I", moof, pos)[0]
            pos += 4
        if flags & 0x000010:
            pos += 4
        if flags & 0x000020:
            default_flags = struct.unpack_from(">I", moof, pos)[0]
        tfdt = find_box(moof, "tfdt", payload, end)
        if tfdt is None:
            raise FormatError("traf without tfdt")
        if moof[tfdt[0]] == 1:
            start = struct.unpack_from(">Q", moof, tfdt[0] + 4)[0]
        else:
            start = struct.unpack_from(">I", moof, tfdt[0] + 4)[0]
        count = 0
        duration = 0
        first_flags = None
        for tkind, tpayload, _ in iter_boxes(moof, payload, end):
            if tkind != "trun":
                continue
            tr_flags = struct.unpack_from(">I", moof, tpayload)[0] & 0xFFFFFF
            samples = struct.unpack_from(">I", moof, tpayload + 4)[0]
            pos = tpayload + 8
            if tr_flags & 0x000001:
                pos += 4
            first_sample_flags = None
            if tr_flags & 0x000004:
                first_sample_flags = struct.unpack_from(">I", moof, pos)[0]
                pos += 4
            for i in range(samples):
                sample_flags = default_flags
                if tr_flags & 0x000100:
                    duration += struct.unpack_from(">I", moof, pos)[0]
                    pos += 4
                else:
                    duration += default_duration
                if tr_flags & 0x000200:
                    pos += 4
                if tr_flags & 0x000400:
                    sample_flags = struct.unpack_from(">I", moof, pos)[0]
                    pos += 4
                if tr_flags & 0x000800:
                    pos += 4
                if i == 0 and first_sample_flags is not None:
                    sample_flags = first_sample_flags
                if first_flags is None and count == 0 and i == 0:
                    first_flags = sample_flags
            count += samples
        fragment.start[track_id] = start
        fragment.duration[track_id] = duration
        fragment.samples[track_id] = count
        fragment.first_sync[track_id] = first_flags is not None and not first_flags & SAMPLE_IS_NON_SYNC
    return fragment


def main_track(tracks):
    """The track whose samples decide parts and segments: video if any."""
    for track_id in sorted(tracks):
        if tracks[track_id].handler == "vide":
            return tracks[track_id]
    return tracks[min(tracks)]


# -- files ------------------------------------------------------------------

class OutputFile:
    """One served file. In place: created (empty) when opened and filled as
    bytes come, so a reader can find it while it grows. Renamed: written
    under a temporary name and renamed over the final one when closed."""

    def __init__(self, path, in_place):
        self.path = path
        self.in_place = in_place
        self.temporary = path if in_place else path + ".tmp"
        self.handle = open(self.temporary, "wb")
        os.chmod(self.temporary, 0o644)

    def write(self, data):
        self.handle.write(data)
        self.handle.flush()

    def close(self):
        self.handle.close()
        if not self.in_place:
            os.rename(self.temporary, self.path)

    def move(self, path):
        """Gives a file opened ahead of its data (a hinted part that turned
        out to be another one) its right name."""
        if self.in_place:
            os.rename(self.path, path)
        self.path = path
        self.temporary = path if self.in_place else path + ".tmp"
        if not self.in_place:
            self.handle.close()
            self.handle = open(self.temporary, "wb")
            os.chmod(self.temporary, 0o644)


def write_renamed(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.chmod(tmp, 0o644)
    os.rename(tmp, path)


def iso_time(seconds):
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


# -- the live state and its texts ------------------------------------------------

class Part:
    def __init__(self, index, uri, duration, independent):
        self.index = index
        self.uri = uri
        self.duration = duration
        self.independent = independent


class Segment:
    def __init__(self, msn, uri, start, date):
        self.msn = msn
        self.uri = uri
        self.start = start        # media seconds from the stream's first decode time
        self.date = date          # wall clock of its first sample
        self.parts = []
        self.complete = False

    @property
    def duration(self):
        return sum(p.duration for p in self.parts)


def render_media_playlist(segments, hint_uri, options, init_uri):
    """The LL-HLS media playlist over the segments of the window (the last one
    possibly incomplete), with the preload hint for the next part; without a
    hint, the stream has ended."""
    target = max([options.segment_duration] + [s.duration for s in segments if s.complete])
    lines = [
        "#EXTM3U",
        # EXT-X-MAP in a media playlist asks for version 6; the low-latency
        # tags ask for none higher.
        "#EXT-X-VERSION:6",
        "#EXT-X-TARGETDURATION:%d" % int(target + 0.5),
        "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=%.3f" % options.part_hold_back,
        "#EXT-X-PART-INF:PART-TARGET=%.3f" % options.part_target,
        "#EXT-X-MEDIA-SEQUENCE:%d" % segments[0].msn,
        '#EXT-X-MAP:URI="%s"' % init_uri,
    ]
    # Parts are listed for the segments within three target durations of the
    # end, as players need no older ones.
    edge = segments[-1].start + segments[-1].duration
    for segment in segments:
        lines.append("#EXT-X-PROGRAM-DATE-TIME:%s" % iso_time(segment.date))
        if edge - (segment.start + segment.duration) < 3 * target:
            for part in segment.parts:
                lines.append('#EXT-X-PART:DURATION=%.5f,URI="%s"%s'
                             % (part.duration, part.uri, ",INDEPENDENT=YES" if part.independent else ""))
        if segment.complete:
            lines.append("#EXTINF:%.5f," % segment.duration)
            lines.append(segment.uri)
    if hint_uri is None:
        lines.append("#EXT-X-ENDLIST")
    else:
        lines.append('#EXT-X-PRELOAD-HINT:TYPE=PART,URI="%s"' % hint_uri)
    return "\n".join(lines) + "\n"


def render_multivariant(media_uri, codecs, bandwidth):
    return ("#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            '#EXT-X-STREAM-INF:BANDWIDTH=%d,CODECS="%s"\n%s\n' % (bandwidth, ",".join(codecs), media_uri))


def render_mpd(options, anchor, first, codecs, bandwidth, chunked, now):
    """A dynamic MPD with one muxed representation addressed by number from
    the first published segment, whose start is the period's: a segment's
    first chunk is available availabilityTimeOffset before the segment's end
    when the segments are written in place. first is (number, start in media
    seconds, start in the main track's ticks, the track's timescale)."""
    number, start, ticks, timescale = first
    seg = options.segment_duration
    offset = ' availabilityTimeOffset="%.3f" availabilityTimeComplete="false"' % (seg - options.part_target) \
        if chunked else ""
    latency = int(round(3 * options.part_target * 1000))
    return """<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-live:2011"
     type="dynamic" availabilityStartTime="{ast}" publishTime="{now}"
     minimumUpdatePeriod="PT{mup}S" minBufferTime="PT{minbuf:.1f}S"
     timeShiftBufferDepth="PT{depth}S" maxSegmentDuration="PT{seg}S">
  <ServiceDescription id="0">
    <Latency referenceId="0" target="{latency}" min="{lmin}" max="{lmax}"/>
    <PlaybackRate min="0.96" max="1.04"/>
  </ServiceDescription>
  <Period id="0" start="PT{period:.3f}S">
    <AdaptationSet id="0" contentType="video" mimeType="video/mp4" segmentAlignment="true" startWithSAP="1">
      <SegmentTemplate timescale="{timescale}" duration="{duration}" startNumber="{first}"
                       presentationTimeOffset="{pto}"{offset}
                       initialization="{name}init.m4s" media="{name}$Number%05d$.m4s"/>
      <Representation id="0" codecs="{codecs}" bandwidth="{bandwidth}"/>
    </AdaptationSet>
  </Period>
  <UTCTiming schemeIdUri="urn:mpeg:dash:utc:http-head:2014" value="{name}.mpd"/>
</MPD>
""".format(ast=iso_time(anchor), now=iso_time(now), mup=int(seg * 30), minbuf=options.part_target,
           depth=int(seg * options.window), seg=seg, latency=latency, lmin=latency // 2, lmax=latency * 2,
           period=start, timescale=timescale, duration=int(round(seg * timescale)), first=number, pto=ticks,
           offset=offset, name=options.name, codecs=",".join(codecs), bandwidth=bandwidth)


class Packager:
    """Turns the boxes of one fMP4 stream into the live directory's files."""

    def __init__(self, options, clock=time.time):
        self.options = options
        self.clock = clock
        self.out = options.out
        self.tracks = None
        self.main = None
        self.anchor = None         # wall clock of media time 0
        self.origin = None         # the main track's first decode time
        self.segments = []         # the window, oldest first; the last may be growing
        self.retired = []          # segments out of the window whose files still exist
        self.next_msn = options.first_msn + 1
        self.segment_file = None
        self.part_file = None      # the part opened ahead of its data (in place)
        self.part_name = None
        self.pending_moof = None
        self.skipping = True
        self.mpd_written = False
        self.ftyp = b""

    def path(self, name):
        return os.path.join(self.out, name)

    def segment_uri(self, msn):
        return "%s%05d.m4s" % (self.options.name, msn)

    def part_uri(self, msn, index):
        return "%s%05dp%d.m4s" % (self.options.name, msn, index)

    # The part that comes next: another of the growing segment, or the first
    # of the next one once the growing segment has its length.
    def next_part(self):
        current = self.segments[-1] if self.segments and not self.segments[-1].complete else None
        if current is not None:
            return current.msn, len(current.parts)
        return self.next_msn, 0

    def feed(self, kind, box):
        if kind == "ftyp":
            self.ftyp = box
        elif kind == "moov":
            self.start(self.ftyp + box)
        elif kind == "moof":
            if self.tracks is None:
                raise FormatError("moof before moov")
            self.pending_moof = box
        elif kind == "mdat":
            if self.pending_moof is None:
                raise FormatError("mdat without moof")
            moof, self.pending_moof = self.pending_moof, None
            self.fragment(moof, box)
        # Other top-level boxes (styp, sidx, mfra at the end) carry nothing
        # a live client needs.

    def start(self, init):
        self.tracks = parse_moov(init[len(self.ftyp):])
        self.main = main_track(self.tracks)
        # With empty_moov the init comes before the first sample is muxed,
        # so its arrival is the best local reading of when media time 0 was
        # captured (-re paces the source by the wall clock from then on).
        self.anchor = self.clock()
        out = OutputFile(self.path(self.options.name + "init.m4s"), in_place=False)
        out.write(init)
        out.close()
        self.codecs = [t.codec for _, t in sorted(self.tracks.items()) if t.codec]
        write_renamed(self.path(self.options.name + ".m3u8"),
                      render_multivariant(self.options.name + "media.m3u8", self.codecs, self.options.bandwidth))
        self.open_next_part()

    def open_next_part(self):
        if not self.options.parts_in_place:
            return
        msn, index = self.next_part()
        self.part_name = self.part_uri(msn, index)
        self.part_file = OutputFile(self.path(self.part_name), in_place=True)
        if index == 0 and self.options.segments_in_place:
            self.segment_file = OutputFile(self.path(self.segment_uri(msn)), in_place=True)

    def fragment(self, moof, mdat):
        info = parse_moof(moof, self.tracks)
        track = self.main
        if track.track_id not in info.start:
            raise FormatError("fragment without the main track")
        start_up = self.origin is None
        if start_up:
            self.origin = info.start[track.track_id]
        start = (info.start[track.track_id] - self.origin) / track.timescale
        duration = info.duration[track.track_id] / track.timescale
        independent = info.first_sync[track.track_id]
        # The encoder's first segment is not published: its first frame
        # lasts longer than the rest, which would make that part longer than
        # the part target. The window starts at the next keyframe.
        if start_up or (self.skipping and not independent):
            self.skipping = True
            return
        self.skipping = False
        current = self.segments[-1] if self.segments and not self.segments[-1].complete else None
        # A segment that has its length ends before a part that starts with
        # a keyframe; one that has not goes on even across a keyframe.
        if current is not None and independent and \
                current.duration >= self.options.segment_duration - self.options.part_target / 2:
            self.close_segment(current)
            current = None
        if current is None:
            # Numbered by media time, so that a number names the same
            # seconds in the playlist and in the manifest's template.
            msn = self.options.first_msn + int(round(start / self.options.segment_duration))
            self.next_msn = msn + 1
            current = Segment(msn, self.segment_uri(msn), start, self.anchor + start)
            self.segments.append(current)
            if not self.mpd_written:
                self.write_mpd(msn, start, info.start[track.track_id])
        name = self.part_uri(current.msn, len(current.parts))
        data = moof + mdat
        if self.part_file is not None:
            part_file = self.part_file
            if self.part_name != name:
                part_file.move(self.path(name))
                if self.segment_file is not None and len(current.parts) == 0 and \
                        self.segment_file.path != self.path(current.uri):
                    self.segment_file.move(self.path(current.uri))
        else:
            part_file = OutputFile(self.path(name), in_place=False)
        if self.segment_file is None or self.segment_file.path != self.path(current.uri):
            if self.segment_file is not None:
                self.segment_file.close()
            self.segment_file = OutputFile(self.path(current.uri), in_place=self.options.segments_in_place)
        # Written in pieces, as a packager that copies from its encoder does;
        # a reader of the in-place file sees it grow.
        step = self.options.write_step or len(data)
        for offset in range(0, len(data), step):
            piece = data[offset:offset + step]
            part_file.write(piece)
            self.segment_file.write(piece)
        part_file.close()
        self.part_file = None
        current.parts.append(Part(len(current.parts), name, duration, independent))
        if current.duration >= self.options.segment_duration - self.options.part_target / 2:
            self.close_segment(current)
        self.open_next_part()
        self.write_playlist()

    def close_segment(self, segment):
        segment.complete = True
        if self.segment_file is not None:
            self.segment_file.close()
            self.segment_file = None
        while len([s for s in self.segments if s.complete]) > self.options.window:
            self.retired.append(self.segments.pop(0))
        # Files stay a few segments after they leave the playlist, for the
        # players that read it just before.
        while len(self.retired) > self.options.keep:
            old = self.retired.pop(0)
            for name in [old.uri] + [p.uri for p in old.parts]:
                try:
                    os.unlink(self.path(name))
                except FileNotFoundError:
                    pass

    def write_playlist(self, ended=False):
        msn, index = self.next_part()
        write_renamed(self.path(self.options.name + "media.m3u8"),
                      render_media_playlist(self.segments, None if ended else self.part_uri(msn, index),
                                            self.options, self.options.name + "init.m4s"))

    def write_mpd(self, msn, start, ticks):
        """Written once, when the first published segment begins: the
        template then names no segment that was never written."""
        write_renamed(self.path(self.options.name + ".mpd"),
                      render_mpd(self.options, self.anchor, (msn, start, ticks, self.main.timescale), self.codecs,
                                 self.options.bandwidth, self.options.segments_in_place, self.clock()))
        self.mpd_written = True

    def finish(self):
        """Ends the stream as a packager does when its encoder stops: the
        growing segment is closed as it is, the playlist ends, and only then
        do the files opened ahead of their data go."""
        ahead = [f for f in (self.part_file, self.segment_file) if f is not None]
        current = self.segments[-1] if self.segments and not self.segments[-1].complete else None
        if current is not None and current.parts:
            ahead = [f for f in ahead if f is not self.segment_file]
            self.close_segment(current)
        if self.segments:
            self.write_playlist(ended=True)
        for f in ahead:
            f.handle.close()
            try:
                os.unlink(f.temporary)
            except FileNotFoundError:
                pass
        self.part_file = self.segment_file = None

    def run(self, stream):
        while True:
            item = read_top_level_box(stream)
            if item is None:
                break
            self.feed(*item)


# -- ffmpeg's live test source ------------------------------------------------------

def ffmpeg_command(options):
    """ffmpeg writing a paced test pattern and tone as fragmented MP4 to its
    standard output: a keyframe every segment, a fragment every part."""
    gop = int(round(options.fps * options.segment_duration))
    pace = ["-re"] if not options.fast else []
    command = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning"]
    command += pace + ["-f", "lavfi", "-i", "testsrc2=size=%s:rate=%d" % (options.size, options.fps)]
    command += pace + ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    if options.seconds:
        command += ["-t", str(options.seconds)]
    command += ["-map", "0:v", "-map", "1:a",
                "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                "-b:v", "800k", "-maxrate", "800k", "-bufsize", "1600k",
                "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
                "-c:a", "aac", "-b:a", "96k", "-ar", "48000",
                "-f", "mp4", "-movflags", "+empty_moov+default_base_moof+frag_keyframe",
                "-frag_duration", str(int(options.part_target * 1000000)), "-flush_packets", "1", "pipe:1"]
    return command


def parse_args(argv):
    parser = argparse.ArgumentParser(description="LL-HLS and LL-DASH files from fragmented MP4")
    parser.add_argument("--out", required=True, help="the live directory to write")
    parser.add_argument("--name", default="ll", help="the prefix of every file name (letters and digits)")
    parser.add_argument("--input", help="a fragmented MP4 stream to read ('-' for standard input); "
                        "without it, ffmpeg's paced test source is run")
    parser.add_argument("--part-target", type=float, default=0.5, help="seconds per part (PART-TARGET)")
    parser.add_argument("--part-hold-back", type=float, default=0,
                        help="PART-HOLD-BACK in seconds (at least twice the part target; default three times)")
    parser.add_argument("--segment-duration", type=float, default=2.0, help="seconds per segment")
    parser.add_argument("--window", type=int, default=6, help="segments listed in the playlist")
    parser.add_argument("--keep", type=int, default=4, help="segments kept after they leave the playlist")
    parser.add_argument("--parts", choices=("inplace", "rename"), default="inplace")
    parser.add_argument("--segments", choices=("inplace", "rename"), default="inplace")
    parser.add_argument("--write-step", type=int, default=16384, help="bytes per write (0: one write)")
    parser.add_argument("--first-msn", type=int, default=0)
    parser.add_argument("--bandwidth", type=int, default=1000000)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--seconds", type=float, default=0, help="the test source's length (0: until stopped)")
    parser.add_argument("--fast", action="store_true", help="the test source unpaced, as fast as it encodes")
    parser.add_argument("--ffmpeg-command", action="store_true", help="print the test source's command and exit")
    options = parser.parse_args(argv)
    if not options.name.isalnum():
        parser.error("--name must be letters and digits: the served names have one dot")
    if options.part_target <= 0 or options.segment_duration < options.part_target:
        parser.error("--part-target must be positive and no longer than --segment-duration")
    if not options.part_hold_back:
        options.part_hold_back = 3 * options.part_target
    if options.part_hold_back < 2 * options.part_target:
        parser.error("--part-hold-back must be at least twice --part-target")
    options.parts_in_place = options.parts == "inplace"
    options.segments_in_place = options.segments == "inplace"
    return options


def _interrupt(signum, frame):
    raise KeyboardInterrupt()


def main(argv=None):
    options = parse_args(sys.argv[1:] if argv is None else argv)
    if options.ffmpeg_command:
        print(" ".join(ffmpeg_command(options)))
        return 0
    os.makedirs(options.out, exist_ok=True)
    packager = Packager(options)
    encoder = None
    if options.input == "-":
        stream = sys.stdin.buffer
    elif options.input:
        stream = open(options.input, "rb")
    else:
        encoder = subprocess.Popen(ffmpeg_command(options), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        stream = encoder.stdout
    # SIGTERM and SIGINT end the run as the end of the stream does: the
    # encoder is stopped and the files opened ahead of their data removed.
    # Set explicitly: a shell without job control starts a background
    # command with SIGINT ignored, and Python then leaves it so.
    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGINT, _interrupt)
    status = 0
    try:
        packager.run(stream)
    except KeyboardInterrupt:
        pass
    except FormatError as error:
        print("ll_packager: %s" % error, file=sys.stderr)
        status = 1
    finally:
        packager.finish()
        if encoder is not None:
            if encoder.poll() is None:
                encoder.terminate()
            try:
                encoder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                encoder.kill()
                encoder.wait()
            if encoder.returncode not in (0, -signal.SIGTERM, 255) and status == 0:
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
