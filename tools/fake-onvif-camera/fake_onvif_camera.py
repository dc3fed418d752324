#!/usr/bin/env python3
"""A fake ONVIF PTZ camera on loopback, for the demo and the tests.

SOAP 1.2 over HTTP; the path picks the service:
  /onvif/device_service   GetSystemDateAndTime (unauthenticated), GetServices, GetCapabilities
  /onvif/media_service    GetProfiles (a profile without PTZ, then one with it), GetSnapshotUri
  /onvif/ptz_service      AbsoluteMove, GetStatus, GotoPreset, GotoHomePosition, GetPresets, Stop
  /hang/...               takes the request and never answers
  /snapshot.jpg           a JPEG picture (the camera as a witness)
Every request but GetSystemDateAndTime and the snapshot needs a WS-Security
UsernameToken with a password digest for --user and the password of
--password-file; a Created time further than --tolerance seconds from the
camera's clock, or a nonce seen before, is refused. The camera's clock runs
--skew seconds off the real one; --misreport makes GetSystemDateAndTime tell
a time that far off its own clock (a skew a client cannot correct). A move
takes --move-time seconds (status MOVING until then). SIGUSR1 sets the
camera's clock --jump seconds further on and prints "skew now S" (a clock
that jumps while a client is connected). Bad requests get SOAP
faults (unknown operation, bad token, position out of range).

Prints "listening on HOST:PORT" first; serves until killed. With --log, one
JSON line per request: time, operation, result and the position concerned
(the target of a move, the position a status reports).
"""
import argparse
import base64
import binascii
import datetime
import hashlib
import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

SOAP = "http://www.w3.org/2003/05/soap-envelope"
TDS = "http://www.onvif.org/ver10/device/wsdl"
TRT = "http://www.onvif.org/ver10/media/wsdl"
TPTZ = "http://www.onvif.org/ver20/ptz/wsdl"
TT = "http://www.onvif.org/ver10/schema"
TER = "http://www.onvif.org/ver10/error"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
PAN_TILT_SPACE = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace"
ZOOM_SPACE = "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace"
PTZ_PROFILE = "profile_ptz"
SERVICES = {"/onvif/device_service": TDS, "/onvif/media_service": TRT, "/onvif/ptz_service": TPTZ}

args = None
picture = b""
log_lock = threading.Lock()
state_lock = threading.Lock()
nonces = {}  # nonce -> camera time it was seen
presets = {}  # token -> (name, [pan, tilt, zoom])
home = [0.0, 0.0, 0.0]
# The move under way: from, to, start and end on the real clock.
move = {"from": [0.0, 0.0, 0.0], "to": [0.0, 0.0, 0.0], "start": 0.0, "end": 0.0}


class Fault(Exception):
    def __init__(self, code, subcodes, reason, status=None):
        super().__init__(reason)
        self.code, self.subcodes, self.reason = code, subcodes, reason
        self.status = status or (400 if code == "Sender" else 500)


def camera_now():
    return time.time() + args.skew


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat(timespec="milliseconds").replace(
        "+00:00", "Z")


def write_log(entry):
    if not args.log:
        return
    entry = {"time": iso(time.time()), **entry}
    with log_lock:
        with open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def position_now():
    """The position on the real clock, and whether the move is still under way."""
    now = time.time()
    if now >= move["end"]:
        return list(move["to"]), False
    share = (now - move["start"]) / (move["end"] - move["start"])
    return [a + (b - a) * share for a, b in zip(move["from"], move["to"])], True


def start_move(to):
    current, _ = position_now()
    move["from"], move["to"] = current, list(to)
    move["start"] = time.time()
    move["end"] = move["start"] + args.move_time


def as_position(p):
    return {"pan": p[0], "tilt": p[1], "zoom": p[2]}


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<s:Envelope xmlns:s="{SOAP}" xmlns:tds="{TDS}" xmlns:trt="{TRT}" xmlns:tptz="{TPTZ}" '
            f'xmlns:tt="{TT}" xmlns:ter="{TER}" xmlns:wsse="{WSSE}"><s:Body>{body}</s:Body></s:Envelope>')


def fault_body(f):
    code = f"<s:Value>s:{f.code}</s:Value>"
    inner = ""
    for sub in reversed(f.subcodes):
        inner = f"<s:Subcode><s:Value>{sub}</s:Value>{inner}</s:Subcode>"
    return (f"<s:Fault><s:Code>{code}{inner}</s:Code>"
            f'<s:Reason><s:Text xml:lang="en">{escape(f.reason)}</s:Text></s:Reason></s:Fault>')


def not_authorized(reason):
    return Fault("Sender", ["ter:NotAuthorized"], reason)


def text(parent, ns, name):
    node = parent.find(f"{{{ns}}}{name}") if parent is not None else None
    return (node.text or "").strip() if node is not None else None


def check_security(header):
    """The UsernameToken digest against the user, the password and the camera's clock."""
    security = header.find(f"{{{WSSE}}}Security") if header is not None else None
    token = security.find(f"{{{WSSE}}}UsernameToken") if security is not None else None
    if token is None:
        raise Fault("Sender", ["ter:NotAuthorized"], "Sender not authorized: no WS-Security UsernameToken", 401)
    user = text(token, WSSE, "Username")
    password = token.find(f"{{{WSSE}}}Password")
    nonce_text = text(token, WSSE, "Nonce")
    created = text(token, WSU, "Created")
    if None in (user, nonce_text, created) or password is None:
        raise not_authorized("Sender not authorized: the UsernameToken lacks Username, Password, Nonce or Created")
    if not (password.get("Type") or "").endswith("#PasswordDigest"):
        raise not_authorized("Sender not authorized: only password digests are accepted")
    try:
        nonce = base64.b64decode(nonce_text, validate=True)
        when = datetime.datetime.fromisoformat(created.replace("Z", "+00:00"))
        if when.tzinfo is None:
            raise ValueError("no time zone")
    except (binascii.Error, ValueError):
        raise not_authorized("Sender not authorized: unreadable Nonce or Created")
    want = base64.b64encode(hashlib.sha1(nonce + created.encode() + args.password.encode()).digest()).decode()
    if user != args.user or (password.text or "").strip() != want:
        raise not_authorized("Sender not authorized: wrong user name or password")
    now = camera_now()
    if abs(when.timestamp() - now) > args.tolerance:
        raise Fault("Sender", ["wsse:MessageExpired"],
                    f"The message has expired: Created {created} is more than {args.tolerance:g} s from the "
                    f"camera's clock ({iso(now)})")
    with state_lock:
        for n, seen in list(nonces.items()):
            if seen < now - 2 * args.tolerance:
                del nonces[n]
        if nonce in nonces:
            raise not_authorized("Sender not authorized: the nonce was used before (a replayed request)")
        nonces[nonce] = now


def date_time_xml(t):
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return (f"<tt:Time><tt:Hour>{d.hour}</tt:Hour><tt:Minute>{d.minute}</tt:Minute><tt:Second>{d.second}</tt:Second>"
            f"</tt:Time><tt:Date><tt:Year>{d.year}</tt:Year><tt:Month>{d.month}</tt:Month><tt:Day>{d.day}</tt:Day>"
            "</tt:Date>")


class Camera(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        if args.verbose:
            sys.stderr.write("fake-onvif-camera: " + fmt % a + "\n")

    def base(self):
        host, port = self.server.server_address[:2]
        return f"http://{host}:{port}"

    def send(self, status, body, content_type="application/soap+xml; charset=utf-8"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/snapshot.jpg":
            write_log({"operation": "Snapshot", "result": "ok"})
            return self.send(200, picture, "image/jpeg")
        self.send(404, b"", "text/plain")

    def do_POST(self):
        path = self.path.split("?")[0]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if 0 < length <= 1 << 20 else b""
        if length > 1 << 20:
            self.close_connection = True
        if path.startswith("/hang/"):
            while True:
                time.sleep(3600)
        service = SERVICES.get(path)
        if service is None:
            return self.send(404, b"", "text/plain")
        operation = "?"
        entry = {}
        try:
            try:
                root = ET.fromstring(body)
            except ET.ParseError as e:
                raise Fault("Sender", ["ter:WellFormed"], f"The request is not well-formed XML: {e}")
            if root.tag != f"{{{SOAP}}}Envelope" or root.find(f"{{{SOAP}}}Body") is None:
                raise Fault("Sender", ["ter:WellFormed"], "The request is not a SOAP 1.2 envelope")
            request = next(iter(root.find(f"{{{SOAP}}}Body")), None)
            if request is None:
                raise Fault("Sender", ["ter:WellFormed"], "The SOAP Body is empty")
            ns, _, operation = request.tag[1:].partition("}") if request.tag.startswith("{") else ("", "", request.tag)
            handler = HANDLERS.get((ns, operation))
            if handler is None or ns != service:
                raise Fault("Receiver", ["ter:ActionNotSupported"],
                            f"Optional Action Not Implemented: {operation} is not an operation of this service")
            if operation != "GetSystemDateAndTime":
                check_security(root.find(f"{{{SOAP}}}Header"))
            status, reply = 200, envelope(handler(self, request, entry))
            entry["result"] = "ok"
        except Fault as f:
            entry["result"] = "fault " + "/".join([f.code] + f.subcodes) + ": " + f.reason
            status, reply = f.status, envelope(fault_body(f))
        # Logged before the answer goes out, so a client that has its answer finds its line.
        write_log({"operation": operation, **entry})
        self.send(status, reply)

    # The device service.
    def get_system_date_and_time(self, request, entry):
        t = camera_now() + args.misreport
        return (f"<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
                f"<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>"
                f"<tt:UTCDateTime>{date_time_xml(t)}</tt:UTCDateTime><tt:LocalDateTime>{date_time_xml(t)}"
                f"</tt:LocalDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>")

    def get_services(self, request, entry):
        if args.no_services:
            raise Fault("Receiver", ["ter:ActionNotSupported"], "Optional Action Not Implemented: GetServices")
        out = ""
        for path, ns in SERVICES.items():
            major, minor = (2, 0) if ns == TPTZ else (1, 0)
            out += (f"<tds:Service><tds:Namespace>{ns}</tds:Namespace><tds:XAddr>{self.base()}{path}</tds:XAddr>"
                    f"<tds:Version><tt:Major>{major}</tt:Major><tt:Minor>{minor}</tt:Minor></tds:Version>"
                    "</tds:Service>")
        return f"<tds:GetServicesResponse>{out}</tds:GetServicesResponse>"

    def get_capabilities(self, request, entry):
        b = self.base()
        return ("<tds:GetCapabilitiesResponse><tds:Capabilities>"
                f"<tt:Device><tt:XAddr>{b}/onvif/device_service</tt:XAddr></tt:Device>"
                f"<tt:Media><tt:XAddr>{b}/onvif/media_service</tt:XAddr><tt:StreamingCapabilities>"
                "<tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true"
                "</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>"
                f"<tt:PTZ><tt:XAddr>{b}/onvif/ptz_service</tt:XAddr></tt:PTZ>"
                "</tds:Capabilities></tds:GetCapabilitiesResponse>")

    # The media service.
    def get_profiles(self, request, entry):
        video = ('<tt:VideoSourceConfiguration token="video_config"><tt:Name>video</tt:Name><tt:UseCount>2'
                 '</tt:UseCount><tt:SourceToken>video_source</tt:SourceToken>'
                 '<tt:Bounds x="0" y="0" width="1920" height="1080"/></tt:VideoSourceConfiguration>')
        ptz = ('<tt:PTZConfiguration token="ptz_config"><tt:Name>ptz</tt:Name><tt:UseCount>1</tt:UseCount>'
               f'<tt:NodeToken>ptz_node</tt:NodeToken><tt:DefaultAbsolutePantTiltPositionSpace>{PAN_TILT_SPACE}'
               f'</tt:DefaultAbsolutePantTiltPositionSpace><tt:DefaultAbsoluteZoomPositionSpace>{ZOOM_SPACE}'
               '</tt:DefaultAbsoluteZoomPositionSpace><tt:DefaultPTZTimeout>PT5S</tt:DefaultPTZTimeout>'
               '</tt:PTZConfiguration>')
        return ("<trt:GetProfilesResponse>"
                f'<trt:Profiles token="profile_still" fixed="true"><tt:Name>still</tt:Name>{video}</trt:Profiles>'
                f'<trt:Profiles token="{PTZ_PROFILE}" fixed="true"><tt:Name>ptz</tt:Name>{video}{ptz}</trt:Profiles>'
                "</trt:GetProfilesResponse>")

    def get_snapshot_uri(self, request, entry):
        return (f"<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>{escape(self.base())}/snapshot.jpg</tt:Uri>"
                "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
                "</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetSnapshotUriResponse>")

    # The PTZ service.
    def absolute_move(self, request, entry):
        profile_of(request)
        position = request.find(f"{{{TPTZ}}}Position")
        if position is None:
            raise Fault("Sender", ["ter:InvalidArgVal", "ter:InvalidPosition"], "AbsoluteMove without a Position")
        with state_lock:
            to, _ = position_now()
            pan_tilt = position.find(f"{{{TT}}}PanTilt")
            zoom = position.find(f"{{{TT}}}Zoom")
            try:
                if pan_tilt is not None:
                    space_of(pan_tilt, PAN_TILT_SPACE)
                    to[0], to[1] = float(pan_tilt.get("x")), float(pan_tilt.get("y"))
                if zoom is not None:
                    space_of(zoom, ZOOM_SPACE)
                    to[2] = float(zoom.get("x"))
            except (TypeError, ValueError):
                raise Fault("Sender", ["ter:InvalidArgVal", "ter:InvalidPosition"], "Unreadable position")
            entry["position"] = as_position(to)
            if not (-1 <= to[0] <= 1 and -1 <= to[1] <= 1 and 0 <= to[2] <= 1):
                raise Fault("Sender", ["ter:InvalidArgVal", "ter:InvalidPosition"],
                            f"The position pan {to[0]:g}, tilt {to[1]:g}, zoom {to[2]:g} is out of bounds")
            start_move(to)
        return "<tptz:AbsoluteMoveResponse/>"

    def get_status(self, request, entry):
        profile_of(request)
        with state_lock:
            p, moving = position_now()
        entry["position"] = as_position(p)
        entry["moving"] = moving
        state = "MOVING" if moving else "IDLE"
        return ("<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position>"
                f'<tt:PanTilt x="{p[0]:.6f}" y="{p[1]:.6f}" space="{PAN_TILT_SPACE}"/>'
                f'<tt:Zoom x="{p[2]:.6f}" space="{ZOOM_SPACE}"/></tt:Position>'
                f"<tt:MoveStatus><tt:PanTilt>{state}</tt:PanTilt><tt:Zoom>{state}</tt:Zoom></tt:MoveStatus>"
                f"<tt:UtcTime>{iso(camera_now())}</tt:UtcTime></tptz:PTZStatus></tptz:GetStatusResponse>")

    def goto_preset(self, request, entry):
        profile_of(request)
        token = text(request, TPTZ, "PresetToken") or ""
        entry["preset"] = token
        if token not in presets:
            raise Fault("Sender", ["ter:InvalidArgVal", "ter:NoToken"], f"No preset with the token {token!r}")
        with state_lock:
            start_move(presets[token][1])
        entry["position"] = as_position(presets[token][1])
        return "<tptz:GotoPresetResponse/>"

    def goto_home_position(self, request, entry):
        profile_of(request)
        with state_lock:
            start_move(home)
        entry["position"] = as_position(home)
        return "<tptz:GotoHomePositionResponse/>"

    def get_presets(self, request, entry):
        profile_of(request)
        out = ""
        for token, (name, p) in sorted(presets.items()):
            out += (f"<tptz:Preset token={quoteattr(token)}><tt:Name>{escape(name)}</tt:Name><tt:PTZPosition>"
                    f'<tt:PanTilt x="{p[0]}" y="{p[1]}" space="{PAN_TILT_SPACE}"/>'
                    f'<tt:Zoom x="{p[2]}" space="{ZOOM_SPACE}"/></tt:PTZPosition></tptz:Preset>')
        return f"<tptz:GetPresetsResponse>{out}</tptz:GetPresetsResponse>"

    def stop(self, request, entry):
        profile_of(request)
        with state_lock:
            p, _ = position_now()
            move["from"], move["to"], move["end"] = p, p, 0.0
        entry["position"] = as_position(p)
        return "<tptz:StopResponse/>"


def profile_of(request):
    token = text(request, TPTZ, "ProfileToken")
    if token != PTZ_PROFILE:
        raise Fault("Sender", ["ter:InvalidArgVal", "ter:NoProfile"], f"No PTZ profile with the token {token!r}")


def space_of(vector, generic):
    space = vector.get("space")
    if space not in (None, generic):
        raise Fault("Sender", ["ter:InvalidArgVal", "ter:SpaceNotSupported"], f"The space {space} is not supported")


HANDLERS = {
    (TDS, "GetSystemDateAndTime"): Camera.get_system_date_and_time,
    (TDS, "GetServices"): Camera.get_services,
    (TDS, "GetCapabilities"): Camera.get_capabilities,
    (TRT, "GetProfiles"): Camera.get_profiles,
    (TRT, "GetSnapshotUri"): Camera.get_snapshot_uri,
    (TPTZ, "AbsoluteMove"): Camera.absolute_move,
    (TPTZ, "GetStatus"): Camera.get_status,
    (TPTZ, "GotoPreset"): Camera.goto_preset,
    (TPTZ, "GotoHomePosition"): Camera.goto_home_position,
    (TPTZ, "GetPresets"): Camera.get_presets,
    (TPTZ, "Stop"): Camera.stop,
}


def position_arg(text):
    parts = [float(v) for v in text.split(",")]
    if len(parts) != 3:
        raise argparse.ArgumentTypeError("a position is PAN,TILT,ZOOM")
    return parts


def preset_arg(text):
    token, sep, rest = text.partition("=")
    if not sep or not token:
        raise argparse.ArgumentTypeError("a preset is TOKEN=PAN,TILT,ZOOM")
    return token, position_arg(rest)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256  # many clients connecting at once (one fake for many cameras)


def main():
    global args, picture, home
    p = argparse.ArgumentParser(description="A fake ONVIF PTZ camera on loopback")
    p.add_argument("--listen", default="127.0.0.1:0")
    p.add_argument("--picture", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                     "fake-camera", "test-picture.jpg"))
    p.add_argument("--user", default="operator")
    p.add_argument("--password-file")
    p.add_argument("--skew", type=float, default=0.0, help="the camera's clock minus the real one, in seconds")
    p.add_argument("--misreport", type=float, default=0.0,
                   help="seconds GetSystemDateAndTime adds to the camera's own clock")
    p.add_argument("--jump", type=float, default=600.0, help="seconds SIGUSR1 adds to the camera's clock")
    p.add_argument("--tolerance", type=float, default=5.0, help="seconds a Created time may be off")
    p.add_argument("--move-time", type=float, default=1.0, help="seconds a move takes")
    p.add_argument("--preset", type=preset_arg, action="append", default=[], metavar="TOKEN=PAN,TILT,ZOOM")
    p.add_argument("--home", type=position_arg, default=[0.0, 0.0, 0.0], metavar="PAN,TILT,ZOOM")
    p.add_argument("--no-services", action="store_true", help="GetServices is not offered (GetCapabilities is)")
    p.add_argument("--log")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    args.password = ""
    if args.password_file:
        with open(args.password_file) as f:
            args.password = f.readline().rstrip("\r\n")
    for token, position in args.preset or [("1", [0.5, -0.25, 0.5])]:
        presets[token] = (f"preset {token}", position)
    home = args.home
    host, port = args.listen.rsplit(":", 1)
    if host not in ("127.0.0.1", "localhost", "::1") and not host.startswith("127."):
        sys.exit("fake-onvif-camera: serves loopback only")
    with open(args.picture, "rb") as f:
        picture = f.read()
    server = Server((host, int(port)), Camera)

    def jump(signo, frame):
        args.skew += args.jump
        print(f"skew now {args.skew:g}", flush=True)

    signal.signal(signal.SIGUSR1, jump)
    print(f"listening on {host}:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
