import type { Text } from "../../i18n/i18n";

export type Translate = (x: Text, args?: Record<string, string | number>) => string;

export const FLEET_TEXTS = {
  desktop: { en: "This page needs the desktop app.", zh: "此页面需要桌面应用。" },
  fleetTitle: { en: "Fleet", zh: "设备群" },
  fleetNone: { en: "This device is not enrolled in an organisation.", zh: "此设备未加入任何组织。" },
  fleetServer: { en: "Organisation server: {base}", zh: "组织服务器：{base}" },
  connectTitle: { en: "Connect to your organisation", zh: "连接到您的组织" },
  connectHow: {
    en: "This program has no fleet member token yet. Ask your organisation's administrator for one (it starts with “tfm_”), paste it here and choose Connect; the program keeps it and makes every fleet call with it.",
    zh: "此程序还没有设备群成员令牌。请向您组织的管理员索取（以“tfm_”开头），粘贴到这里并选择“连接”；程序会保存它，并用它进行所有设备群调用。",
  },
  memberToken: { en: "Fleet member token", zh: "设备群成员令牌" },
  connect: { en: "Connect", zh: "连接" },
  badToken: {
    en: "That is not a fleet member token: it starts with “tfm_” and holds only letters, digits, “_” and “/”. Check that you copied all of it.",
    zh: "这不是设备群成员令牌：它以“tfm_”开头，只包含字母、数字、“_”和“/”。请检查是否完整复制。",
  },
  tokenRefused: {
    en: "The fleet service refused this member token. Check that you copied all of it, or ask your organisation's administrator for a new one.",
    zh: "设备群服务拒绝了此成员令牌。请检查是否完整复制，或向您组织的管理员索取新的令牌。",
  },
  disconnect: { en: "Disconnect from the fleet", zh: "断开设备群连接" },
  signedInAs: { en: "{name} · {role} · {org}", zh: "{name} · {role} · {org}" },
  tabDevices: { en: "Devices", zh: "设备" },
  tabJobs: { en: "Scripts", zh: "脚本" },
  tabFiles: { en: "Files", zh: "文件" },
  tabAlerts: { en: "Alerts", zh: "警报" },
  tabAudit: { en: "Audit", zh: "审计" },
  tabPeople: { en: "People", zh: "成员" },
  // Devices and groups
  groups: { en: "Groups", zh: "分组" },
  noDevices: { en: "No devices in this group yet.", zh: "此分组还没有设备。" },
  online: { en: "Online", zh: "在线" },
  offline: { en: "Offline", zh: "离线" },
  moveTo: { en: "Move to", zh: "移至" },
  osUpdate: { en: "Update OS", zh: "更新系统" },
  osUpdateScheduled: { en: "OS update scheduled", zh: "系统更新已安排" },
  approveScripts: { en: "Scripts need approval", zh: "脚本需要审批" },
  osUpdates: { en: "OS updates", zh: "系统更新" },
  osManual: { en: "Manual", zh: "手动" },
  osAuto: { en: "Automatic", zh: "自动" },
  newGroup: { en: "New group", zh: "新分组" },
  groupName: { en: "Group name", zh: "分组名称" },
  add: { en: "Add", zh: "添加" },
  enrolment: { en: "Enrolment", zh: "设备注册" },
  enrolGroup: { en: "Group for new devices", zh: "新设备所在分组" },
  enrolHours: { en: "Valid for (hours)", zh: "有效期（小时）" },
  newToken: { en: "Create enrolment token", zh: "创建注册令牌" },
  tokenUsed: { en: "used", zh: "已使用" },
  tokenExpires: { en: "until {time}", zh: "有效至 {time}" },
  noTokens: { en: "No enrolment tokens yet.", zh: "还没有注册令牌。" },
  // Jobs and scripts
  runScript: { en: "Run a script", zh: "运行脚本" },
  device: { en: "Device", zh: "设备" },
  jobName: { en: "Job name", zh: "任务名称" },
  script: { en: "Script", zh: "脚本" },
  run: { en: "Run", zh: "运行" },
  askAi: { en: "Describe the script", zh: "描述脚本" },
  writeWithAi: { en: "Write with Tovak AI", zh: "用 Tovak AI 编写" },
  jobs: { en: "Jobs", zh: "任务" },
  noJobs: { en: "No jobs yet.", zh: "还没有任务。" },
  cancel: { en: "Cancel", zh: "取消" },
  approve: { en: "Approve", zh: "批准" },
  reject: { en: "Reject", zh: "拒绝" },
  exitCode: { en: "exit code {code}", zh: "退出代码 {code}" },
  needDevice: { en: "Choose a device first.", zh: "请先选择设备。" },
  // Pushes
  pushFile: { en: "Send a file", zh: "发送文件" },
  file: { en: "File", zh: "文件" },
  dest: { en: "Destination folder", zh: "目标文件夹" },
  send: { en: "Send", zh: "发送" },
  pushes: { en: "Sent files", zh: "已发送文件" },
  noPushes: { en: "No files sent yet.", zh: "还没有发送文件。" },
  pushProgress: { en: "{received} of {size}", zh: "{received} / {size}" },
  // Alerts
  openAlerts: { en: "Open", zh: "未处理" },
  closedAlerts: { en: "Closed", zh: "已关闭" },
  noAlerts: { en: "No alerts.", zh: "没有警报。" },
  closeAlert: { en: "Close", zh: "关闭" },
  rules: { en: "Alert rules", zh: "警报规则" },
  noRules: { en: "No alert rules yet.", zh: "还没有警报规则。" },
  ruleName: { en: "Rule name", zh: "规则名称" },
  ruleKind: { en: "When", zh: "条件" },
  kindFailed: { en: "A script fails", zh: "脚本失败" },
  kindMatch: { en: "Output contains", zh: "输出包含" },
  pattern: { en: "Text", zh: "文本" },
  addRule: { en: "Add rule", zh: "添加规则" },
  // Audit
  verify: { en: "Verify chain", zh: "校验链" },
  verified: { en: "Audit chain verified ({n} entries)", zh: "审计链已校验（{n} 条）" },
  broken: { en: "Audit chain check failed at entry {n}", zh: "审计链校验失败，位于第 {n} 条" },
  exportJson: { en: "Export JSON", zh: "导出 JSON" },
  exportCsv: { en: "Export CSV", zh: "导出 CSV" },
  exported: { en: "Exported {n} entries as {file}", zh: "已导出 {n} 条，文件 {file}" },
  download: { en: "Save {file}", zh: "保存 {file}" },
  // People
  people: { en: "People", zh: "成员" },
  role: { en: "Role for {name}", zh: "{name} 的角色" },
  roleOwner: { en: "Owner", zh: "所有者" },
  roleAdmin: { en: "Admin", zh: "管理员" },
  roleMember: { en: "Member", zh: "成员" },
  roleViewer: { en: "Viewer", zh: "查看者" },
  teams: { en: "Teams", zh: "团队" },
  teamName: { en: "Team name", zh: "团队名称" },
  newTeam: { en: "New team", zh: "新团队" },
} satisfies Record<string, Text>;

export const ROLE_TEXTS: Record<string, Text> = {
  owner: FLEET_TEXTS.roleOwner,
  admin: FLEET_TEXTS.roleAdmin,
  member: FLEET_TEXTS.roleMember,
  viewer: FLEET_TEXTS.roleViewer,
};

export function sizeText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}
