// What a device's state means on the map: up (lines come), silent
// (connected, nothing comes), waiting (starting or connecting) or down
// (paused, failed, failing, stopped).
import { fmtClock } from './geo.js';

const HEALTH = {
  connected: 'up', running: 'up',
  silent: 'silent',
  starting: 'waiting', connecting: 'waiting',
  paused: 'down', stopped: 'down', failed: 'down', failing: 'down',
};

export function health(device) { return HEALTH[device.state] || 'down'; }

export const COLOURS = { up: '#2e7d32', silent: '#f9a825', waiting: '#78909c', down: '#b71c1c' };

// "radar-north paused since 12:00:03 UTC: connection refused"
export function downText(device) {
  let text = device.id + ' ' + device.state + ' since ' + fmtClock(device.since);
  if (device.reason) text += ': ' + device.reason;
  return text;
}
