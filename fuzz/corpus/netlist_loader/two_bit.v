/* A small well-formed netlist: two garbler bits, two evaluator bits, one output. */
module two_bit(g_input, e_input, o);
  input [1:0] g_input;
  input [1:0] e_input;
  output o;
  wire same0;
  wire same1;
  XNOR x0 (.A(g_input[0]), .B(e_input[0]), .Z(same0));
  XNOR x1 (.A(g_input[1]), .B(e_input[1]), .Z(same1));
  OR r0 (.A(same1), .B(same0), .Z(o));
endmodule
