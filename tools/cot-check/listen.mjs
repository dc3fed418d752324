// A Cursor on Target consumer for the tests: listens on loopback (UDP
// datagrams, a TCP stream, or TLS that requires a client certificate),
// parses and validates every event with an independent CoT library and
// prints one JSON line per event (or per refused one) on stdout.
//
//   node listen.mjs udp PORT
//   node listen.mjs tcp PORT
//   node listen.mjs tls PORT CERT KEY CA     (clients must show a certificate of CA)
//
// It prints {"listening":PORT} once ready (PORT 0 picks one) and runs until
// SIGTERM.
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { CoTParser } from '@tak-ps/node-cot';

const [mode, portText, cert, key, ca] = process.argv.slice(2);
const port = Number(portText || 0);

function print(object) {
    process.stdout.write(JSON.stringify(object) + '\n');
}

async function take(xml, via) {
    try {
        const cot = CoTParser.from_xml(xml);
        const event = cot.raw.event;
        const attributes = event._attributes;
        const point = event.point._attributes;
        const detail = event.detail || {};
        const links = [].concat(detail.link || []).map((l) => l._attributes);
        const feature = await CoTParser.to_geojson(cot);
        print({
            via,
            uid: attributes.uid, type: attributes.type, how: attributes.how, version: attributes.version,
            time: attributes.time, start: attributes.start, stale: attributes.stale,
            lat: Number(point.lat), lon: Number(point.lon), hae: Number(point.hae), ce: Number(point.ce), le: Number(point.le),
            track: detail.track ? detail.track._attributes : null,
            callsign: detail.contact ? detail.contact._attributes.callsign : null,
            remarks: detail.remarks ? detail.remarks._text || '' : null,
            zone: detail.zone ? detail.zone._attributes : null,
            links,
            geometry: feature.geometry.type,
            coordinates: feature.geometry.coordinates,
        });
    } catch (err) {
        print({ via, invalid: String(err && err.message ? err.message : err), xml });
    }
}

// A stream: the events one after another, each ending with </event>.
function stream(socket, via) {
    let text = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
        text += chunk;
        for (let end = text.indexOf('</event>'); end >= 0; end = text.indexOf('</event>')) {
            const one = text.slice(0, end + '</event>'.length).trim();
            text = text.slice(end + '</event>'.length);
            take(one, via);
        }
    });
    socket.on('error', (err) => print({ via, socket_error: String(err.message) }));
}

let server;
if (mode === 'udp') {
    server = dgram.createSocket('udp4');
    server.on('message', (message) => take(message.toString('utf8'), 'udp'));
    server.bind(port, '127.0.0.1', () => print({ listening: server.address().port }));
} else if (mode === 'tcp') {
    server = net.createServer((socket) => stream(socket, 'tcp'));
    server.listen(port, '127.0.0.1', () => print({ listening: server.address().port }));
} else if (mode === 'tls') {
    server = tls.createServer({
        cert: fs.readFileSync(cert), key: fs.readFileSync(key), ca: fs.readFileSync(ca),
        requestCert: true, rejectUnauthorized: true,
    }, (socket) => {
        print({ tls_client: socket.getPeerCertificate().subject ? socket.getPeerCertificate().subject.CN : null });
        stream(socket, 'tls');
    });
    server.on('tlsClientError', (err) => print({ tls_refused: String(err.message) }));
    server.listen(port, '127.0.0.1', () => print({ listening: server.address().port }));
} else {
    process.stderr.write('usage: node listen.mjs udp|tcp|tls PORT [CERT KEY CA]\n');
    process.exit(2);
}
process.on('SIGTERM', () => process.exit(0));
