// A small MCP server of the official SDK whose tools are named by the test:
// each tool answers its own name and the arguments it was given as text.
export function smallServer(McpServer, tools) {
  const server = new McpServer({ name: 'velmar-small', version: '1.0.0' });
  for (const name of tools) {
    server.registerTool(name, { description: `the tool ${name}` }, async (extra) => ({
      content: [{ type: 'text', text: `${name} ran` }],
    }));
  }
  return server;
}
