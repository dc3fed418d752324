// Runs an independent ONVIF client against a camera: GetSystemDateAndTime
// (its clock offset), GetCapabilities, GetProfiles, AbsoluteMove and
// GetStatus, with WS-Security digest authentication. Prints one JSON line
// with what it saw; exit status 1 on any error.
//   node check.js HOST PORT USER PASSWORD_FILE PAN TILT ZOOM
'use strict';
const fs = require('fs');
const { Cam } = require('onvif/promises');

async function main() {
  const [hostname, port, username, passwordFile, pan, tilt, zoom] = process.argv.slice(2);
  const password = fs.readFileSync(passwordFile, 'utf8').split(/\r?\n/)[0];
  const cam = new Cam({ hostname, port: Number(port), username, password, autoconnect: false, timeout: 10000 });
  await cam.getSystemDateAndTime();
  await cam.getCapabilities();
  const profiles = await cam.getProfiles();
  const ptzProfile = profiles.find((p) => p.PTZConfiguration);
  if (!ptzProfile) throw new Error('no profile with a PTZ configuration');
  const profileToken = ptzProfile.$.token;
  await cam.absoluteMove({ profileToken, x: Number(pan), y: Number(tilt), zoom: Number(zoom) });
  const status = await cam.getStatus({ profileToken });
  process.stdout.write(JSON.stringify({ profileToken, timeShift: cam.timeShift || 0, profiles: profiles.length, status }) + '\n');
}

main().catch((e) => {
  process.stderr.write(`onvif-check: ${e && e.message ? e.message : e}\n`);
  process.exit(1);
});
