// bittorrent-tracker's Server with HTTP only, as a benchmark peer: bench/run starts it pinned to
// the tracker cores. Usage: node bt-tracker.js MODULE_DIR PORT
// MODULE_DIR is the installed package (var/bench/node/node_modules/bittorrent-tracker): it is
// imported by path because it lives outside this directory's module tree. Only its server module
// is loaded: the package's index also loads the WebRTC client, whose native part is not built
// (the install runs with --ignore-scripts).
import path from 'node:path'
import { pathToFileURL } from 'node:url'

const [moduleDir, portText] = process.argv.slice(2)
const port = Number(portText)
if (!moduleDir || !Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('usage: node bt-tracker.js MODULE_DIR PORT')
  process.exit(2)
}

const { default: Server } = await import(pathToFileURL(path.join(moduleDir, 'server.js')).href)
const server = new Server({ udp: false, http: true, ws: false, stats: false, trustProxy: false })

server.on('error', (err) => {
  console.error(`bt-tracker error: ${err.message}`)
  process.exit(1)
})
// Bad requests are the load generator's business (it counts them); logging each would cost CPU.
server.on('warning', () => {})
server.on('listening', () => console.log(`bt-tracker listening on 127.0.0.1:${port}`))

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => server.close(() => process.exit(0)))
}

server.listen(port, '127.0.0.1')
